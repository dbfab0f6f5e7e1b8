/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAffineRegistrationMethod_hxx
#define itkAffineRegistrationMethod_hxx

#include "itkAffineRegistrationMethod.h"
#include "itkAffineRegistrationInterfaceCommand.h"
#include "itkAffineTransform.h"
#include "itkInputSharingPyramidImageFilter.h"

#include <cmath>
#include <iostream>

namespace itk
{
// The iteration array is filled whole, so a level that the caller never configures still has a
// count of 10 when GenerateData() reads it.
template <typename TImage>
AffineRegistrationMethod<TImage>::AffineRegistrationMethod()
{
  m_NumberOfIterations.fill(10);
  this->SetMethodName("Affine Automatic");
}


template <typename TImage>
void
AffineRegistrationMethod<TImage>::Initialize()
{
  Superclass::Initialize();
}


// Builds a fresh metric, optimizer, pyramids and registration for each run, so no optimizer state
// carries over from an earlier one. The transform becomes the output only in the last line, which
// a failed run never reaches.
template <typename TImage>
void
AffineRegistrationMethod<TImage>::GenerateData()
{
  using AffineTransformType = AffineTransform<double, 3>;
  using CommandType = AffineRegistrationInterfaceCommand<ImageType>;
  // ITK's recursive pyramid, with the unshrunk finest level on the image's own buffer rather than
  // on a copy of it.
  using PyramidType = InputSharingPyramidImageFilter<ImageType>;

  auto transform = AffineTransformType::New();
  transform->SetIdentity();
  auto optimizer = OptimizerType::New();
  auto registration = MultiResolutionRegistrationType::New();
  auto command = CommandType::New();
  auto fixedImagePyramid = PyramidType::New();
  auto movingImagePyramid = PyramidType::New();
  auto metric = MetricType::New();

  // A fixed seed makes the metric draw the same samples in every run.
  metric->SetNumberOfHistogramBins(20);
  // The number of samples is the reciprocal of the translation scale: 0.001 gives 1000 samples.
  // The same member weights the translations in the optimizer below, so changing it alters both.
  metric->SetNumberOfFixedImageSamples(static_cast<SizeValueType>(std::lround(1.0 / m_TranslationScale)));
  metric->ReinitializeSeed(76926294);
  metric->SetFixedImageMask(this->GetFixedImageMask());
  metric->SetMovingImageMask(this->GetMovingImageMask());

  if (m_AutoPyramidSchedule)
  {
    // The level count is read back from the schedule's rows, so the two agree even if the schedule
    // has fewer levels than were asked for.
    m_Schedule = this->GetOptimumSchedule(8, m_NumberOfLevels);
    // Switched off during the update: marking the object modified here would make it out of date.
    m_AutoPyramidSchedule = false;
    m_NumberOfLevels = m_Schedule.rows();
  }

  m_Metric = metric;

  constexpr unsigned int             NumberOfMatrixParameters = 9;
  constexpr unsigned int             NumberOfParameters = 12;
  typename OptimizerType::ScalesType scales(NumberOfParameters);
  // An affine transform in three dimensions lists its nine matrix entries first and its three
  // translations last, so indices 0 to 8 get 1.0 and 9 to 11 get the translation scale.
  for (unsigned int i = 0; i < NumberOfParameters; ++i)
  {
    scales[i] = (i < NumberOfMatrixParameters) ? 1.0 : m_TranslationScale;
  }
  // This is the count of the first level only. The counts of all the levels go to the command
  // further down.
  optimizer->SetNumberOfIterations(m_NumberOfIterations[0]);
  optimizer->SetMaximize(false);
  optimizer->SetScales(scales);
  optimizer->SetMaximumStepLength(4.0);

  registration->SetMetric(m_Metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(m_Interpolator);
  registration->SetFixedImagePyramid(fixedImagePyramid);
  registration->SetMovingImagePyramid(movingImagePyramid);
  // One schedule serves both pyramids, so the fixed and the moving image are shrunk by the same
  // factors on each level. It has to be set before GetNumberOfLevels() is read below.
  registration->SetSchedules(m_Schedule, m_Schedule);

  // A single command listens to both objects, so it hears the optimizer's iterations as well as
  // the registration's own iteration events.
  command->SetMethod(this);
  optimizer->AddObserver(IterationEvent(), command);
  registration->AddObserver(IterationEvent(), command);

  registration->SetTransform(transform);
  registration->SetInitialTransformParameters(transform->GetParameters());
  registration->SetFixedImage(this->GetFixedImage());
  registration->SetMovingImage(this->GetMovingImage());
  registration->SetFixedImageRegion(this->GetFixedImage()->GetLargestPossibleRegion());

  const SizeValueType                  numberOfLevels = registration->GetNumberOfLevels();
  typename CommandType::IterationsType levelIterations;
  // One entry is copied per level of the registration, so the iteration array must be at least as
  // long as the schedule has rows.
  for (SizeValueType level = 0; level < numberOfLevels; ++level)
  {
    levelIterations.push_back(m_NumberOfIterations[level]);
  }
  command->SetLevelIterations(levelIterations);
  command->SetCurrentLevel(0);

  // The two members are set only while the run lasts, so that code called during the update can
  // reach the running objects. Both ways out reset them to null.
  m_Registration = registration;
  m_Optimizer = optimizer;
  registration->UpdateProgress(0.0f);
  this->UpdateProgress(0.0f);

  try
  {
    registration->Update();
  }
  catch (const ExceptionObject & error)
  {
    m_Registration = nullptr;
    m_Optimizer = nullptr;
    this->UpdateProgress(1.0f);
    // The details are printed here because the exception thrown next carries only a general
    // message.
    std::cerr << error << std::endl;
    throw ExceptionObject(__FILE__, __LINE__, "Error in AffineRegistrationMethod<TImage>::GenerateData()", "Unknown");
  }

  m_Registration = nullptr;
  m_Optimizer = nullptr;
  this->UpdateProgress(1.0f);
  this->SetTransform(transform);
}


template <typename TImage>
void
AffineRegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // end namespace itk

#endif // itkAffineRegistrationMethod_hxx
