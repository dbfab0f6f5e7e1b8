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

  ImageType *       reference = this->GetUseFixedImage() ? this->GetFixedImage() : this->GetMovingImage();
  const ImageType * moving = this->GetMovingImage();
  const auto *      stack = this->GetGeneralTransform();
  if (stack->GetNumberOfTransforms() == 0 && Self::SameGrid(reference, moving) &&
      moving->GetBufferedRegion() == moving->GetLargestPossibleRegion())
  {
    // The identity on the moving image's own grid samples every voxel at its centre: linear
    // interpolation returns the voxel itself, so the output shares the moving image's buffer
    // instead of holding a copy of it.
    this->UpdateProgress(0.0f);
    output->Graft(this->GetMovingImage());
    this->UpdateProgress(1.0f);
    return;
  }

  auto resampler = ResamplerType::New();
  resampler->UseReferenceImageOn();
  // A stack of matrix-and-offset transforms is one matrix and one offset: resampled through its
  // flattened form, the resampler walks each output line with a constant step instead of mapping
  // every voxel through every transform of the stack.
  if (Self::CanFlatten(stack))
  {
    resampler->SetTransform(stack->GetGlobalLinearTransform());
  }
  else
  {
    resampler->SetTransform(stack);
  }
  auto relay = CommandIterationUpdate::New();
  resampler->AddObserver(ProgressEvent(), relay);
  relay->SetProcessObject(this);
  resampler->SetInput(this->GetMovingImage());
  resampler->SetInterpolator(InterpolatorType::New());
  resampler->SetReferenceImage(reference);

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

template <typename TImage>
bool
ImageRerozodarazaRudivuz<TImage>::CanFlatten(const GeneralTransformType * stack)
{
  // GetGlobalLinearTransform() folds matrix-and-offset transforms and nested stacks of them; any
  // other transform (even a linear one such as a translation) must be applied as it is.
  using LinearTransformType = typename Superclass::LinearTransformType;
  for (typename GeneralTransformType::SizeValueType position = 0; position < stack->GetNumberOfTransforms(); ++position)
  {
    const auto * transform = stack->GetNthTransform(position);
    if (dynamic_cast<const LinearTransformType *>(transform) != nullptr)
    {
      continue;
    }
    const auto * nested = dynamic_cast<const GeneralTransformType *>(transform);
    if (nested == nullptr || !Self::CanFlatten(nested))
    {
      return false;
    }
  }
  return stack->GetNumberOfTransforms() > 0;
}

template <typename TImage>
bool
ImageRerozodarazaRudivuz<TImage>::SameGrid(const ImageType * first, const ImageType * second)
{
  return first == second ||
         (first->GetLargestPossibleRegion() == second->GetLargestPossibleRegion() &&
          first->GetBufferedRegion() == second->GetBufferedRegion() && first->GetSpacing() == second->GetSpacing() &&
          first->GetOrigin() == second->GetOrigin() && first->GetDirection() == second->GetDirection());
}
} // end namespace itk

#endif // itkImageRerozodarazaRudivuz_hxx
