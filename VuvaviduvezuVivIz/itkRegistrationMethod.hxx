/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRegistrationMethod_hxx
#define itkRegistrationMethod_hxx

#include "itkRegistrationMethod.h"
#include "itkFixedArray.h"
#include "itkTransformFileWriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace itk
{
// Holds the images, start parameters and resulting transform of one registration and leaves the
// registration itself to subclasses, since GenerateData() here throws. Each image is kept twice,
// in a member that the other methods read and as pipeline input 0 or 1, so both must change
// together. Initialize() checks the images and clears the old transform, so it belongs before a
// run; GetOutput() and WriteTransform() then deliver the new one. Two helpers turn voxel spacing
// and image size into shrink factors per axis, for one target spacing or as a multi-level
// schedule.
template <typename TImage>
RegistrationMethod<TImage>::RegistrationMethod()
  : m_InitialTransformParameters(1, 0.0)
  , m_LastTransformParameters(1, 0.0)
{
  // The pipeline needs a primary output; the method's real result is its transform.
  this->SetNumberOfRequiredOutputs(1);
  this->ProcessObject::SetNthOutput(0, ImageType::New().GetPointer());
}


template <typename TImage>
void
RegistrationMethod<TImage>::SetFixedImage(ImageType * fixedImage)
{
  itkDebugMacro("setting FixedImage to " << fixedImage);
  // Setting the pointer already held leaves the modification time alone, so it does not make the
  // pipeline run again.
  if (m_FixedImage.GetPointer() != fixedImage)
  {
    m_FixedImage = fixedImage;
    this->ProcessObject::SetNthInput(0, fixedImage);
    this->Modified();
  }
}


template <typename TImage>
void
RegistrationMethod<TImage>::SetMovingImage(ImageType * movingImage)
{
  itkDebugMacro("setting MovingImage to " << movingImage);
  if (m_MovingImage.GetPointer() != movingImage)
  {
    m_MovingImage = movingImage;
    this->ProcessObject::SetNthInput(1, movingImage);
    this->Modified();
  }
}


// Unlike the image setters, this does not compare first: passing equal parameters still marks the
// object as modified.
template <typename TImage>
void
RegistrationMethod<TImage>::SetInitialTransformParameters(const ParametersType & parameters)
{
  m_InitialTransformParameters = parameters;
  this->Modified();
}


template <typename TImage>
void
RegistrationMethod<TImage>::Initialize()
{
  if (m_FixedImage == nullptr)
  {
    itkExceptionMacro(<< "FixedImage is not present");
  }
  if (m_MovingImage == nullptr)
  {
    itkExceptionMacro(<< "MovingImage is not present");
  }
  // Reached only when both images are present, so a call that throws leaves the transform of an
  // earlier run in place.
  this->SetTransform(nullptr);
}


// Returns the transform, not pipeline output 0, and hides the base class's GetOutput(); the image
// output must be asked for as ProcessObject::GetOutput(0). The result is null while no transform
// is set.
template <typename TImage>
auto
RegistrationMethod<TImage>::GetOutput() const -> TransformPointer
{
  return m_Transform;
}


// Without a transform this returns silently and no file is written, so a caller cannot take a
// normal return as proof of a file.
template <typename TImage>
void
RegistrationMethod<TImage>::WriteTransform(const char * fileName)
{
  const TransformType * transform = this->GetTransform();
  if (transform == nullptr)
  {
    return;
  }
  auto writer = TransformFileWriterTemplate<double>::New();
  writer->SetFileName(fileName);
  writer->SetInput(transform);
  writer->Update();
}


// Rounds the ratio of target to axis spacing, then caps it so that at least smallestExtent voxels
// remain; smallestExtent is a divisor and must not be 0. With target 4, axis spacing 1.5, 50
// voxels and smallestExtent 20, the ratio rounds to 3, the cap is 50 / 20 = 2, and the factor is
// 2. An axis shorter than smallestExtent keeps factor 1.
template <typename TImage>
auto
RegistrationMethod<TImage>::ShrinkFactorsForSpacing(const ImageType * image, double spacing,
                                                    SizeValueType smallestExtent) -> AxisShrinkFactorsType
{
  AxisShrinkFactorsType factors;
  const auto &          size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < ImageType::ImageDimension; ++axis)
  {
    const double factor = std::floor(spacing / image->GetSpacing()[axis] + 0.5);
    const auto   largest = static_cast<double>(std::max<SizeValueType>(1, size[axis] / smallestExtent));
    factors[axis] = static_cast<unsigned int>(std::max(1.0, std::min(factor, largest)));
  }
  return factors;
}


// Builds rows from full resolution towards coarser ones, then returns them coarsest first. For
// size 256x256x64, spacing 1, 1, 4 and minimumSize 32, the accepted rows are (1,1,1), (2,2,1),
// (4,4,1) and (8,8,2); the next, (16,16,4), leaves 16 voxels and ends the search.
template <typename TImage>
auto
RegistrationMethod<TImage>::GetOptimumSchedule(unsigned int minimumSize, unsigned int maximumNumberOfLevels)
  -> ScheduleType
{
  constexpr unsigned int Dimension = 3;
  static_assert(ImageType::ImageDimension == Dimension, "The shrink schedule has one column per axis of a 3-D image");

  if (m_FixedImage == nullptr)
  {
    return ScheduleType(0, 0);
  }
  const auto & spacing = m_FixedImage->GetSpacing();
  const auto & size = m_FixedImage->GetLargestPossibleRegion().GetSize();

  // The limit must be at least 1: with 0 no level would ever fall below it.
  if (minimumSize == 0)
  {
    itkExceptionMacro(<< "Cannot compute a shrink schedule: minimumSize must be at least 1");
  }
  SizeValueType smallestSize = size[0];
  for (unsigned int d = 1; d < Dimension; ++d)
  {
    smallestSize = std::min(smallestSize, size[d]);
  }
  // Capping the limit at the shortest axis lets even a small image pass at full resolution, so the
  // loop below runs at least once and the row of ones is always accepted.
  const unsigned int limit = std::min(minimumSize, static_cast<unsigned int>(smallestSize));
  if (limit == 0)
  {
    itkExceptionMacro(<< "Cannot compute a shrink schedule: FixedImage has an empty axis (size " << size << ")");
  }

  // Level offset of each axis: how many halvings it takes for the coarsest axis to become as fine
  // as this one. Axes start shrinking in order of decreasing offset.
  double coarsestSpacing = 0.0;
  for (unsigned int d = 0; d < Dimension; ++d)
  {
    coarsestSpacing = std::max(coarsestSpacing, spacing[d]);
  }
  int levelOffset[Dimension];
  int largestOffset = 0;
  for (unsigned int d = 0; d < Dimension; ++d)
  {
    // Rounded to whole halvings: spacing 1 against a coarsest spacing of 4 gives 2, and the
    // coarsest axis itself gives 0.
    levelOffset[d] = static_cast<int>(std::nearbyint(std::log(coarsestSpacing / spacing[d]) / std::log(2.0)));
    largestOffset = (d == 0) ? levelOffset[d] : std::max(largestOffset, levelOffset[d]);
  }

  using FactorsType = FixedArray<unsigned int, Dimension>;
  std::vector<FactorsType> factors(1, FactorsType(1u));
  SizeValueType            smallestExtent = smallestSize;
  for (int level = 1; smallestExtent >= limit; ++level)
  {
    FactorsType next = factors.back();
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      // The finest axes double from level 1 and the others join later. With offsets 2, 2, 0 the
      // third axis first doubles at level 3, when the voxels have become about equally long on all
      // axes.
      if (level > largestOffset - levelOffset[d])
      {
        next[d] *= 2;
      }
      const auto extent = static_cast<SizeValueType>(std::nearbyint(static_cast<double>(size[d]) / next[d]));
      // Factors never decrease, so this running minimum over all levels equals the shortest extent
      // of the current one.
      smallestExtent = std::min(smallestExtent, extent);
    }
    factors.push_back(next);
  }

  // The last row appended brought an axis below the limit and is never part of the schedule.
  const auto numberOfLevels = static_cast<unsigned int>(factors.size() - 1);
  // A cap on the levels drops the coarsest rows and keeps the finest; a cap of 0 is the only way
  // to get no rows here.
  const auto numberOfRows = std::min(numberOfLevels, maximumNumberOfLevels);
  if (numberOfRows == 0)
  {
    // Returned as a temporary: copying a matrix without elements would lose its column count.
    return ScheduleType(0, Dimension);
  }
  ScheduleType schedule(numberOfRows, Dimension);
  for (unsigned int row = 0; row < numberOfRows; ++row)
  {
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      schedule(row, d) = factors[numberOfRows - 1 - row][d];
    }
  }
  return schedule;
}


template <typename TImage>
void
RegistrationMethod<TImage>::GenerateData()
{
  // Reached only when a subclass does not override this method.
  itkExceptionMacro(<< "subclass should overwrite this method !");
}


// Widens a request for part of the output to the whole image, so the output is not produced in
// pieces.
template <typename TImage>
void
RegistrationMethod<TImage>::EnlargeOutputRequestedRegion(DataObject * output)
{
  Superclass::EnlargeOutputRequestedRegion(output);
  output->SetRequestedRegionToLargestPossibleRegion();
}


// Objects that are not set are left out instead of being printed as null; both parameter arrays
// are always printed.
template <typename TImage>
void
RegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  if (m_Transform)
  {
    os << indent << "Transform: " << m_Transform.GetPointer() << std::endl;
  }
  if (m_FixedImage)
  {
    os << indent << "Fixed Image: " << m_FixedImage.GetPointer() << std::endl;
  }
  if (m_MovingImage)
  {
    os << indent << "Moving Image: " << m_MovingImage.GetPointer() << std::endl;
  }
  os << indent << "Initial Transform Parameters: " << m_InitialTransformParameters << std::endl;
  os << indent << "Last    Transform Parameters: " << m_LastTransformParameters << std::endl;
  if (m_FixedImageMask)
  {
    os << indent << "Fixed Image Mask: " << m_FixedImageMask.GetPointer() << std::endl;
  }
  if (m_MovingImageMask)
  {
    os << indent << "Moving Image Mask: " << m_MovingImageMask.GetPointer() << std::endl;
  }
}
} // end namespace itk

#endif // itkRegistrationMethod_hxx
