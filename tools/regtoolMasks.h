/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolMasks_h
#define regtoolMasks_h

// The masks of --fixed-mask and --moving-mask: any 3-D image that ITK reads, whose non-zero voxels are
// inside, on a grid of its own. A mask is placed by physical space (ITK's image mask spatial object), so it
// need not share the grid of the image it restricts.

#include "itkBinaryThresholdImageFilter.h"
#include "itkImageFileReader.h"
#include "itkImageMaskSpatialObject.h"
#include "itkImageRegionConstIterator.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkResampleImageFilter.h"
#include "itkTransform.h"
#include "regtoolInputChecks.h"

#include <string>

namespace regtool_masks
{
constexpr unsigned int Dimension = 3;
using MaskImageType = itk::Image<unsigned char, Dimension>;
using MaskType = itk::ImageMaskSpatialObject<Dimension, unsigned char>;

/** A mask read from a file, or what is wrong with the file. */
struct MaskReading
{
  MaskType::Pointer mask;
  std::string       problem;
};

/** The number of voxels inside a mask image. */
inline itk::SizeValueType
countInside(const MaskImageType & image)
{
  itk::SizeValueType inside = 0;
  for (itk::ImageRegionConstIterator<MaskImageType> it(&image, image.GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    inside += it.Get() != 0 ? 1 : 0;
  }
  return inside;
}

/** A mask on the image's own grid: 1 where the image is non-zero (a NaN voxel included), 0 elsewhere. */
inline MaskType::Pointer
makeMask(const MaskImageType * image)
{
  auto mask = MaskType::New();
  mask->SetImage(image);
  mask->Update();
  return mask;
}

/** Reads a mask; the file is checked as the input images are before ITK reads it. */
inline MaskReading
readMask(const std::string & fileName)
{
  using ReadImageType = itk::Image<float, Dimension>;
  using ThresholdType = itk::BinaryThresholdImageFilter<ReadImageType, MaskImageType>;
  MaskReading reading;
  reading.problem = regtool_checks::problemWithInputFile(fileName);
  if (!reading.problem.empty())
  {
    return reading;
  }
  auto reader = itk::ImageFileReader<ReadImageType>::New();
  reader->SetFileName(fileName);
  try
  {
    reader->Update();
  }
  catch (const itk::ExceptionObject & err)
  {
    reading.problem = std::string("no image reader could read it (") + err.GetDescription() + ")";
    return reading;
  }
  const unsigned int dimensions = reader->GetImageIO()->GetNumberOfDimensions();
  if (dimensions != Dimension)
  {
    reading.problem = "it has " + std::to_string(dimensions) + " dimensions, not 3";
    return reading;
  }
  reading.problem = regtool_checks::problemWithImageBuffer(*reader->GetOutput());
  if (!reading.problem.empty())
  {
    return reading;
  }
  // Zero alone is outside: the threshold's inside band is [0, 0], and its inside value 0.
  auto threshold = ThresholdType::New();
  threshold->SetInput(reader->GetOutput());
  threshold->SetLowerThreshold(0.0f);
  threshold->SetUpperThreshold(0.0f);
  threshold->SetInsideValue(0);
  threshold->SetOutsideValue(1);
  threshold->Update();
  MaskImageType::Pointer image = threshold->GetOutput();
  image->DisconnectPipeline();
  if (countInside(*image) == 0)
  {
    reading.problem = "it has no non-zero voxel, so nothing is inside it";
    return reading;
  }
  reading.mask = makeMask(image);
  return reading;
}

/** The moving mask carried through the transform that already moved the moving image (-p, -b): the
 * registration sees the moving image resampled through that transform on its own grid, so the mask is
 * resampled the same way, by nearest neighbour. */
inline MaskType::Pointer
carryMask(const MaskType & mask, const itk::Transform<double, Dimension, Dimension> & transform,
          const itk::ImageBase<Dimension> & grid)
{
  using ResamplerType = itk::ResampleImageFilter<MaskImageType, MaskImageType, double>;
  auto resampler = ResamplerType::New();
  resampler->SetInput(mask.GetImage());
  resampler->SetTransform(&transform);
  resampler->SetInterpolator(itk::NearestNeighborInterpolateImageFunction<MaskImageType, double>::New());
  resampler->SetOutputParametersFromImage(&grid);
  resampler->SetDefaultPixelValue(0);
  resampler->Update();
  return makeMask(resampler->GetOutput());
}
} // namespace regtool_masks

#endif // regtoolMasks_h
