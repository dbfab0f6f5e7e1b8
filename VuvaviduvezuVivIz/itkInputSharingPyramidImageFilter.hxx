/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkInputSharingPyramidImageFilter_hxx
#define itkInputSharingPyramidImageFilter_hxx

#include "itkCastImageFilter.h"
#include "itkDiscreteGaussianImageFilter.h"
#include "itkIdentityTransform.h"
#include "itkImageAlgorithm.h"
#include "itkImageScanlineIterator.h"
#include "itkInputSharingPyramidImageFilter.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMath.h"
#include "itkResampleImageFilter.h"
#include "itkStreamingImageFilter.h"

namespace itk
{
template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::GenerateData()
{
  this->UnshareLevels();

  // The general path smooths every level from the input, and resampling onto the levels' grids is left
  // as ITK has it.
  if (!Superclass::IsScheduleDownwardDivisible(this->GetSchedule()) || !this->GetUseShrinkImageFilter())
  {
    Superclass::GenerateData();
    return;
  }
  if (this->GenerateLevelsRecursively())
  {
    return;
  }
  // The frames' rounding would make the picks of one axis at a time differ from those of all axes at once:
  // the whole pyramid is computed by ITK's code, and its unshrunk finest level then shares the input's buffer.
  this->UnshareLevels();
  Superclass::GenerateData();
  this->ShareUnshrunkFinestLevel();
}

template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::UnshareLevels()
{
  // A level that was pointed to the input gets a buffer of its own again: the levels are filled in place
  // and must never write into an input.
  const unsigned int levels = this->GetNumberOfLevels();
  for (unsigned int level = 0; level < levels; ++level)
  {
    if (this->GetOutput(level)->GetPixelContainer() == m_SharedPixelContainer)
    {
      this->GetOutput(level)->SetPixelContainer(ImageType::PixelContainer::New());
    }
  }
  m_SharedPixelContainer = nullptr;
}

template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::UpdateIntoOutput(ImageSource<ImageType> * filter, ImageType * output)
{
  // The filter writes into the level's own buffer, over the level's requested region.
  filter->GraftOutput(output);
  filter->Modified();
  ImageType * filterOutput = filter->GetOutput();
  filterOutput->UpdateOutputInformation();
  filterOutput->SetRequestedRegion(output->GetRequestedRegion());
  filterOutput->PropagateRequestedRegion();
  filterOutput->UpdateOutputData();
}

template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::ShareUnshrunkFinestLevel()
{
  const auto &       schedule = this->GetSchedule();
  const unsigned int levels = this->GetNumberOfLevels();
  const unsigned int finestLevel = levels - 1;
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    if (schedule[finestLevel][axis] != 1)
    {
      return;
    }
  }
  const ImageType * input = this->GetInput();
  ImageType *       finest = this->GetOutput(finestLevel);
  if (input->GetBufferedRegion() != finest->GetBufferedRegion())
  {
    return;
  }
  auto * shared = const_cast<typename ImageType::PixelContainer *>(input->GetPixelContainer());
  finest->SetPixelContainer(shared);
  m_SharedPixelContainer = shared;
}

template <typename TImage>
bool
InputSharingPyramidImageFilter<TImage>::GenerateLevelsRecursively()
{
  using CopierType = CastImageFilter<ImageType, ImageType>;

  const ImageType * input = this->GetInput();
  const auto &      schedule = this->GetSchedule();
  const int         levels = static_cast<int>(this->GetNumberOfLevels());
  auto              copier = CopierType::New();

  typename ImageType::Pointer previous;
  for (int level = levels - 1; level >= 0; --level)
  {
    this->UpdateProgress(1.0 - static_cast<float>(1 + level) / static_cast<float>(levels));
    const bool finest = level == levels - 1;

    ImageType *                          output = this->GetOutput(level);
    const typename ImageType::RegionType largestRegion = output->GetLargestPossibleRegion();

    // The factors of this level over the finer one, as in ITK's recursive pyramid.
    FactorsType factors;
    bool        allOnes = true;
    for (unsigned int axis = 0; axis < ImageDimension; ++axis)
    {
      factors[axis] = finest ? schedule[level][axis] : schedule[level][axis] / schedule[level + 1][axis];
      allOnes = allOnes && factors[axis] == 1;
    }

    typename ImageType::Pointer computed;
    if (allOnes && finest && input->GetBufferedRegion() == output->GetRequestedRegion())
    {
      // The unshrunk finest level holds the input's values voxel for voxel: it takes the input's buffer
      // and frame instead of a copy of them.
      computed = ImageType::New();
      computed->Graft(input);
      m_SharedPixelContainer = input->GetPixelContainer();
    }
    else
    {
      // The finest level is computed straight from the input, not from a copy of it.
      const ImageType * finer = finest ? input : previous.GetPointer();
      if (allOnes)
      {
        output->SetBufferedRegion(output->GetRequestedRegion());
        output->Allocate();
        copier->SetInput(finer);
        Self::UpdateIntoOutput(copier, output);
        computed = copier->GetOutput();
      }
      else
      {
        computed = this->SmoothAndShrink(finer, factors, output);
        if (computed == nullptr)
        {
          return false;
        }
      }
    }

    computed->SetLargestPossibleRegion(largestRegion);
    this->GraftNthOutput(level, computed);
    computed->DisconnectPipeline();
    previous = computed;
  }
  return true;
}

template <typename TImage>
auto
InputSharingPyramidImageFilter<TImage>::SmoothAndShrink(const ImageType * finer, const FactorsType & factors,
                                                        ImageType * output) -> ImagePointer
{
  using ShrinkerType = ShrinkImageFilter<ImageType, ImageType>;

  // ITK's recursive pyramid: a Gaussian of variance (factor / 2)^2 voxels along each shrinking axis (0
  // along the others), then every factor-th voxel. The level's frame is the one that shrink gives.
  auto frame = ShrinkerType::New();
  frame->SetInput(finer);
  frame->SetShrinkFactors(factors);
  frame->UpdateOutputInformation();

  // The same Gaussian is separable: ITK smooths along z, then y, then x, each pass from the last, and
  // picks the voxels at the end. Picking along an axis right after its pass gives the same voxels from
  // the same sums, while the later passes run over the picked voxels only; an axis that does not shrink
  // needs no pass (its kernel (0, 1, 0) gives every voxel back unchanged). The shrinks of one axis at a
  // time give each pass's grid.
  std::vector<typename ShrinkerType::Pointer> shrinkers;
  std::vector<unsigned int>                   axes;
  const ImageType *                           stageInput = finer;
  for (unsigned int step = 0; step < ImageDimension; ++step)
  {
    const unsigned int axis = ImageDimension - 1 - step;
    if (factors[axis] == 1)
    {
      continue;
    }
    FactorsType axisFactors(1u);
    axisFactors[axis] = factors[axis];
    auto shrinker = ShrinkerType::New();
    shrinker->SetShrinkFactors(axisFactors);
    shrinker->SetInput(stageInput);
    shrinkers.push_back(shrinker);
    axes.push_back(axis);
    stageInput = shrinker->GetOutput();
  }
  shrinkers.back()->UpdateOutputInformation();

  // The picking along one axis at a time must take the voxels that the shrink of all axes at once takes;
  // where the frames' rounding could tell otherwise, the level is computed as ITK computes it.
  const auto wholeOffset = Self::ShrinkOffset(finer, frame->GetOutput(), factors);
  for (const ShrinkerType * shrinker : shrinkers)
  {
    const auto offset = Self::ShrinkOffset(shrinker->GetInput(), shrinker->GetOutput(), shrinker->GetShrinkFactors());
    for (unsigned int axis = 0; axis < ImageDimension; ++axis)
    {
      const bool shrunkHere = shrinker->GetShrinkFactors()[axis] != 1;
      if (offset[axis] != (shrunkHere ? wholeOffset[axis] : 0))
      {
        return nullptr;
      }
    }
  }
  if (shrinkers.back()->GetOutput()->GetLargestPossibleRegion() != output->GetRequestedRegion())
  {
    return nullptr;
  }

  // Each pass gives the grid of its shrink; the last one is the level's.
  ImagePointer passInput = const_cast<ImageType *>(finer);
  for (std::size_t pass = 0; pass < shrinkers.size(); ++pass)
  {
    passInput = this->SmoothAndPickAlongAxis(passInput, axes[pass], shrinkers[pass]->GetShrinkFactors(),
                                             shrinkers[pass]->GetOutput());
  }
  passInput->SetOrigin(frame->GetOutput()->GetOrigin());
  passInput->SetSpacing(frame->GetOutput()->GetSpacing());
  passInput->SetDirection(frame->GetOutput()->GetDirection());
  return passInput;
}

template <typename TImage>
auto
InputSharingPyramidImageFilter<TImage>::SmoothAndPickAlongAxis(ImageType * input, unsigned int axis,
                                                               const FactorsType & axisFactors,
                                                               const ImageType *   grid) const -> ImagePointer
{
  using SmootherType = DiscreteGaussianImageFilter<ImageType, ImageType>;
  using SmootherValueType = typename SmootherType::RealOutputPixelValueType;
  using AxisSmootherType = NeighborhoodOperatorImageFilter<ImageType, ImageType, SmootherValueType>;
  using OperatorType = GaussianOperator<SmootherValueType, ImageDimension>;

  OperatorType gaussian;
  gaussian.SetDirection(axis);
  gaussian.SetVariance(Math::sqr(0.5 * static_cast<float>(axisFactors[axis])));
  gaussian.SetMaximumKernelWidth(32);
  gaussian.SetMaximumError(this->GetMaximumError());
  gaussian.CreateDirectional();
  auto smoother = AxisSmootherType::New();
  smoother->SetOperator(gaussian);
  smoother->SetInput(input);
  const RegionType inputRequested = input->GetRequestedRegion();

  auto picked = ImageType::New();
  picked->CopyInformation(grid);
  picked->SetRegions(grid->GetLargestPossibleRegion());
  picked->Allocate();
  const OffsetValueType offset = Self::ShrinkOffset(input, grid, axisFactors)[axis];
  const auto            factor = static_cast<IndexValueType>(axisFactors[axis]);
  const RegionType      pickedRegion = picked->GetLargestPossibleRegion();
  ImageType *           smoothed = smoother->GetOutput();
  // ITK's filter computes one plane across the slowest axis at a time, with the whole input buffered around
  // it: every smoothed voxel is the sum that a pass over the whole image gives it, and no full-size smoothed
  // image is held.
  const auto smoothPlane = [smoothed](const RegionType & inputPlane)
  {
    smoothed->UpdateOutputInformation();
    smoothed->SetRequestedRegion(inputPlane);
    smoothed->PropagateRequestedRegion();
    smoothed->UpdateOutputData();
  };
  constexpr unsigned int slowest = ImageDimension - 1;
  RegionType             inputPlane = input->GetLargestPossibleRegion();
  RegionType             pickedPlane = pickedRegion;
  inputPlane.SetSize(slowest, 1);
  pickedPlane.SetSize(slowest, 1);
  for (SizeValueType plane = 0; plane < pickedRegion.GetSize(slowest); ++plane)
  {
    const IndexValueType pickedIndex = pickedRegion.GetIndex(slowest) + static_cast<IndexValueType>(plane);
    pickedPlane.SetIndex(slowest, pickedIndex);
    if (axis == slowest)
    {
      // Along the slowest axis only the planes that the shrink keeps are smoothed; the others are never
      // computed.
      inputPlane.SetIndex(slowest, pickedIndex * factor + offset);
      smoothPlane(inputPlane);
      ImageAlgorithm::Copy(smoothed, picked.GetPointer(), inputPlane, pickedPlane);
    }
    else
    {
      // Across x or y the plane is smoothed whole (the voxels of a line that the shrink drops lie between
      // those it keeps), then every factor-th voxel along the axis is picked.
      inputPlane.SetIndex(slowest, pickedIndex);
      smoothPlane(inputPlane);
      Self::PickAlongAxis(smoothed, picked.GetPointer(), pickedPlane, axis, factor, offset);
    }
  }
  input->SetRequestedRegion(inputRequested);
  return picked;
}

template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::PickAlongAxis(const ImageType * finer, ImageType * coarser,
                                                      const RegionType & coarserRegion, unsigned int axis,
                                                      IndexValueType factor, OffsetValueType offset)
{
  // Line by line along x: the coarser voxel at index i along the axis is the finer one at i * factor +
  // offset, at the same index along every other axis.
  const IndexValueType step = axis == 0 ? factor : 1;
  for (ImageScanlineIterator<ImageType> line(coarser, coarserRegion); !line.IsAtEnd(); line.NextLine())
  {
    typename ImageType::IndexType finerIndex = line.GetIndex();
    finerIndex[axis] = finerIndex[axis] * factor + offset;
    const PixelType * source = finer->GetBufferPointer() + finer->ComputeOffset(finerIndex);
    for (; !line.IsAtEndOfLine(); ++line, source += step)
    {
      line.Set(*source);
    }
  }
}

template <typename TImage>
auto
InputSharingPyramidImageFilter<TImage>::ShrinkOffset(const ImageType * finer, const ImageType * coarser,
                                                     const FactorsType & factors) -> OffsetType
{
  // As ShrinkImageFilter finds it: the finer voxel under the first coarser voxel's centre, less the
  // factors times the coarser index, never negative.
  typename ImageType::PointType first;
  const auto                    coarserIndex = coarser->GetLargestPossibleRegion().GetIndex();
  coarser->TransformIndexToPhysicalPoint(coarserIndex, first);
  const auto finerIndex = finer->TransformPhysicalPointToIndex(first);
  OffsetType offset;
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    offset[axis] = std::max<OffsetValueType>(0, finerIndex[axis] - coarserIndex[axis] * factors[axis]);
  }
  return offset;
}

template <typename TImage>
void
InputSharingPyramidImageFilter<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);
}
} // end namespace itk

#endif // itkInputSharingPyramidImageFilter_hxx
