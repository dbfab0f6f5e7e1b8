/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRigidRegistrationMethod_hxx
#define itkRigidRegistrationMethod_hxx

#include "itkRigidRegistrationMethod.h"
#include "itkCenteredTransformInitializer.h"

#include <iostream>

namespace itk
{
// Runs one rigid registration per update: it wires the member components together, places the
// start by the image geometry, lets the optimizer search, and publishes the resulting transform.
// The components live as long as the object and are configured again on each run, while the
// transform carries its state over. Both images have to be set beforehand, as the run reads the
// fixed image's region directly.
template <typename TImage>
void
RigidRegistrationMethod<TImage>::Initialize()
{
  Superclass::Initialize();
}


template <typename TImage>
void
RigidRegistrationMethod<TImage>::GenerateData()
{
  m_Registration->SetMetric(m_Metric);
  m_Registration->SetOptimizer(m_Optimizer);
  m_Registration->SetTransform(m_RigidTransform);
  m_Registration->SetInterpolator(m_Interpolator);

  // The metric keeps its own default seeding of the 10000 samples.
  m_Metric->SetNumberOfHistogramBins(20);
  m_Metric->SetNumberOfFixedImageSamples(10000);
  m_Metric->SetFixedImageMask(this->GetFixedImageMask());
  m_Metric->SetMovingImageMask(this->GetMovingImageMask());

  // Start with the geometric centre of the fixed image on that of the moving image, rotating about
  // the fixed image's centre; the rotation angles stay those of the previous run.
  using InitializerType = CenteredTransformInitializer<RigidTransformType, ImageType, ImageType>;
  auto initializer = InitializerType::New();
  initializer->SetTransform(m_RigidTransform);
  initializer->SetFixedImage(this->GetFixedImage());
  initializer->SetMovingImage(this->GetMovingImage());
  initializer->GeometryOn();
  initializer->InitializeTransform();

  // Has to come after the initializer, or the search would start from the translation and centre
  // of the previous run.
  m_Registration->SetInitialTransformParameters(m_RigidTransform->GetParameters());

  m_Optimizer->SetStepLength(1.0);
  m_Optimizer->SetMaximumIteration(200);
  m_Optimizer->SetStepTolerance(0.01);
  // The Mattes metric returns the negated mutual information, so a smaller value means a better
  // match.
  m_Optimizer->SetMaximize(false);
  m_Optimizer->SetValueTolerance(0.1);

  m_Registration->SetFixedImage(this->GetFixedImage());
  m_Registration->SetMovingImage(this->GetMovingImage());
  // The metric draws its samples from this region, here the whole fixed image.
  m_Registration->SetFixedImageRegion(this->GetFixedImage()->GetLargestPossibleRegion());

  m_Registration->UpdateProgress(0.0f);
  this->UpdateProgress(0.0f);

  try
  {
    std::cout << "Launching registration ... " << std::endl;
    m_Registration->Update();
  }
  catch (const ExceptionObject & error)
  {
    this->UpdateProgress(1.0f);
    std::cerr << error << std::endl;
    // The original error goes to the error stream; the caller receives a new exception with a
    // general message.
    throw ExceptionObject(__FILE__, __LINE__, "Error in RigidRegistrationMethod<TImage>::GenerateData()", "Unknown");
  }

  // Euler3DTransform orders its parameters as three angles in radians, then the translation.
  const ParametersType finalParameters = m_Registration->GetLastTransformParameters();
  std::cout << " RotationAbout X  = " << finalParameters[0] << std::endl;
  std::cout << " RotationAbout Y  = " << finalParameters[1] << std::endl;
  std::cout << " RotationAbout Z  = " << finalParameters[2] << std::endl;
  std::cout << " Translation X    = " << finalParameters[3] << std::endl;
  std::cout << " Translation Y    = " << finalParameters[4] << std::endl;
  std::cout << " Translation Z    = " << finalParameters[5] << std::endl;

  // The search changes this same transform as it tries positions, so the final parameters are
  // written back before it is published.
  m_RigidTransform->SetParameters(finalParameters);
  this->SetTransform(m_RigidTransform);
  this->UpdateProgress(1.0f);
}


template <typename TImage>
void
RigidRegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // end namespace itk

#endif // itkRigidRegistrationMethod_hxx
