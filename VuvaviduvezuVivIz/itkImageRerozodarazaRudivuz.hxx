/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkImageRerozodarazaRudivuz_hxx
#define itkImageRerozodarazaRudivuz_hxx

#include "itkImageRerozodarazaRudivuz.h"

#include "itkCommandIterationUpdate.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkResampleImageFilter.h"

#include <iostream>

namespace itk
{
template <typename TImage>
void
ImageRerozodarazaRudivuz<TImage>::GenerateData()
{
  std::cout << "generating data for image factory" << std::endl;

  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }

  ImageType * output = this->GetOutput();
  if (this->GetSkipResampling())
  {
    // The output is the moving image itself: same grid, same pixel buffer.
    output->Graft(this->GetMovingImage());
    output->Update();
    return;
  }

  using ResamplerType = ResampleImageFilter<ImageType, ImageType, double, double>;
  using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;

  auto resampler = ResamplerType::New();
  resampler->UseReferenceImageOn();
  resampler->SetTransform(this->GetGeneralTransform());
  auto relay = CommandIterationUpdate::New();
  resampler->AddObserver(ProgressEvent(), relay);
  relay->SetProcessObject(this);
  resampler->SetInput(this->GetMovingImage());
  resampler->SetInterpolator(InterpolatorType::New());
  resampler->SetReferenceImage(this->GetUseFixedImage() ? this->GetFixedImage() : this->GetMovingImage());

  this->UpdateProgress(0.0f);
  try
  {
    resampler->Update();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    this->UpdateProgress(1.0f);
    itkExceptionMacro(<< "Error in  ImageRerozodarazaRudivuz<TImage>::GenerateData()");
  }
  this->UpdateProgress(1.0f);

  // The resampled buffer becomes the output's: shared, not copied.
  output->Graft(resampler->GetOutput());
}
} // end namespace itk

#endif // itkImageRerozodarazaRudivuz_hxx
