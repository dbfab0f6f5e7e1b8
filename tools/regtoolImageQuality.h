/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolImageQuality_h
#define regtoolImageQuality_h

// How well two images agree over the fixed image's foreground, measured with ITK's own metrics: the run
// record gives these numbers for the moving image before registration and for the registered image.

#include "itkIdentityTransform.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMattesMutualInformationImageToImageMetric.h"
#include "itkMultiThreaderBase.h"
#include "itkNormalizedCorrelationImageToImageMetric.h"
#include "itkOtsuThresholdImageFilter.h"
#include "regtoolMasks.h"

#include <algorithm>
#include <future>
#include <string>
#include <utility>

namespace regtool_quality
{
/** The fixed image's foreground: its voxels above the Otsu threshold of its intensities. */
using MaskImageType = regtool_masks::MaskImageType;
using MaskType = regtool_masks::MaskType;

/** A measure that could not be taken (no voxel of the foreground falls inside the other image, say) is left
 * out, with the reason. */
struct Measure
{
  bool        valid{ false };
  double      value{ 0.0 };
  std::string problem;
};

/** Normalised cross-correlation (Pearson's, from -1 to 1) and mutual information (Mattes, 32 bins, in nats, from
 * at most 100000 foreground voxels drawn with a fixed seed)
 * between the fixed image and another image, both sampled at the fixed image's foreground voxels. */
struct Agreement
{
  Measure      normalizedCrossCorrelation;
  Measure      mutualInformation;
  unsigned int histogramBins{ 32 };
  std::size_t  samples{ 100000 };
};

struct Foreground
{
  MaskType::Pointer         mask;
  double                    threshold{ 0.0 };
  std::size_t               numberOfVoxels{ 0 };
  MaskImageType::RegionType boundingBox;
};

template <typename TImage>
Foreground
ComputeForeground(const TImage * fixedImage)
{
  using OtsuType = itk::OtsuThresholdImageFilter<TImage, MaskImageType>;
  auto otsu = OtsuType::New();
  otsu->SetInput(fixedImage);
  // Otsu's filter gives its inside value to the voxels at or below the threshold: the background.
  otsu->SetInsideValue(0);
  otsu->SetOutsideValue(1);
  otsu->Update();

  Foreground foreground;
  foreground.threshold = otsu->GetThreshold();
  const MaskImageType::Pointer maskImage = otsu->GetOutput();
  foreground.numberOfVoxels = regtool_masks::countInside(*maskImage);
  foreground.mask = regtool_masks::makeMask(maskImage);
  foreground.boundingBox = foreground.numberOfVoxels > 0 ? foreground.mask->ComputeMyBoundingBoxInIndexSpace()
                                                         : fixedImage->GetBufferedRegion();
  return foreground;
}

/** Evaluates one ITK metric at the identity over the foreground; ITK's metrics are to be minimised, so the
 * similarity is the negated value. */
template <typename TMetric, typename TImage>
Measure
MeasureAtIdentity(TMetric * metric, const TImage * fixedImage, const TImage * otherImage, const Foreground & foreground)
{
  using TransformType = itk::IdentityTransform<double, 3>;
  using InterpolatorType = itk::LinearInterpolateImageFunction<TImage, double>;
  Measure measure;
  try
  {
    auto transform = TransformType::New();
    metric->SetFixedImage(fixedImage);
    metric->SetMovingImage(otherImage);
    metric->SetTransform(transform);
    metric->SetInterpolator(InterpolatorType::New());
    // The metrics visit every voxel of their region and test it against the mask: the foreground's bounding
    // box holds every voxel that counts.
    metric->SetFixedImageRegion(foreground.boundingBox);
    metric->SetFixedImageMask(foreground.mask);
    // Only the value is asked for: the moving image's gradient, which Initialize() would otherwise compute
    // over the whole image, is never read.
    metric->SetComputeGradient(false);
    metric->Initialize();
    measure.value = -metric->GetValue(transform->GetParameters());
    // ITK's correlation is 0 when no point counted, as if the images were unrelated: that is no measure.
    measure.valid = metric->GetNumberOfPixelsCounted() > 0;
    if (!measure.valid)
    {
      measure.problem = "no voxel of the fixed image's foreground falls inside the other image";
    }
  }
  catch (const itk::ExceptionObject & error)
  {
    measure.problem = error.GetDescription();
  }
  return measure;
}

/** Both measures between the fixed image and the other image, which is read in physical space: a voxel of
 * the foreground is compared with the other image's interpolated value at the same point. */
template <typename TImage>
Agreement
MeasureAgreement(const TImage * fixedImage, const TImage * otherImage, const Foreground & foreground)
{
  Agreement agreement;
  using CorrelationType = itk::NormalizedCorrelationImageToImageMetric<TImage, TImage>;
  auto correlation = CorrelationType::New();
  correlation->SubtractMeanOn();
  agreement.normalizedCrossCorrelation =
    MeasureAtIdentity(correlation.GetPointer(), fixedImage, otherImage, foreground);

  using InformationType = itk::MattesMutualInformationImageToImageMetric<TImage, TImage>;
  auto information = InformationType::New();
  information->SetNumberOfHistogramBins(agreement.histogramBins);
  // A fixed number of samples drawn with a fixed seed: the same pair always gives the same number, and the
  // metric's sample list stays small on large images (it holds a point and a value per sample).
  information->SetNumberOfFixedImageSamples(
    std::max<std::size_t>(1, std::min<std::size_t>(foreground.numberOfVoxels, agreement.samples)));
  information->ReinitializeSeed(20261222);
  agreement.mutualInformation = MeasureAtIdentity(information.GetPointer(), fixedImage, otherImage, foreground);
  return agreement;
}

/** An image's pixels and geometry without its pipeline: a metric brings its inputs' sources up to date when
 * it is initialised, and two metrics on two threads must not drive the same pipeline (the registered image's
 * source reaches back to the readers of both inputs). */
template <typename TImage>
typename TImage::ConstPointer
DetachedView(const TImage * image)
{
  auto view = TImage::New();
  view->Graft(image);
  return view.GetPointer();
}

/** The agreement of the fixed image with the moving image before registration and with the registered image
 * after it. The two are independent, and most of their work (the metrics' passes over the foreground) runs on
 * one thread, so with more than one ITK thread for the run they are measured at the same time: the numbers
 * are the ones that MeasureAgreement gives for each, bit for bit. A run held to one thread measures one after
 * the other. */
template <typename TImage>
std::pair<Agreement, Agreement>
MeasureAgreementsBeforeAndAfter(const TImage * fixedImage, const TImage * movingImage, const TImage * registeredImage,
                                const Foreground & foreground)
{
  // Without pipelines the two measures only read what they share: the fixed image and the foreground mask.
  const auto fixed = DetachedView(fixedImage);
  const auto moving = DetachedView(movingImage);
  const auto registered = DetachedView(registeredImage);
  // The mask works out the inverse of its object-to-world transform when first asked: asked here, before
  // the two threads read it.
  foreground.mask->GetObjectToWorldTransformInverse();
  const auto launch =
    itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() > 1 ? std::launch::async : std::launch::deferred;
  auto before =
    std::async(launch, [&] { return MeasureAgreement(fixed.GetPointer(), moving.GetPointer(), foreground); });
  Agreement after = MeasureAgreement(fixed.GetPointer(), registered.GetPointer(), foreground);
  return { before.get(), after };
}
} // namespace regtool_quality

#endif // regtoolImageQuality_h
