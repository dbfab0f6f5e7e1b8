/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkStochasticMattesMutualInformationImageToImageMetric_hxx
#define itkStochasticMattesMutualInformationImageToImageMetric_hxx

#include "itkStochasticMattesMutualInformationImageToImageMetric.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include <algorithm>

namespace itk
{
// Evaluates ITK's Mattes mutual information on a small random subset of fixed samples, redrawn
// before each evaluation is handed to the superclass. Initialize() must run first: it keeps the
// samples ITK gathered as the pool, seeds the generator and sizes the B-spline tables for one
// subset. DrawSubset() then overwrites the sample container the superclass reads, either with
// picks from the pool or with points drawn between voxel centres, and refreshes the tables so that
// row i belongs to sample i. Samples, tables and generator state are shared by the const
// evaluation methods, so one metric object serves one evaluation at a time.
template <typename TFixedImage, typename TMovingImage>
StochasticMattesMutualInformationImageToImageMetric<TFixedImage,
                                                    TMovingImage>::StochasticMattesMutualInformationImageToImageMetric()
  : m_Generator(GeneratorType::New())
  , m_WeightsFunction(WeightsFunctionType::New())
{
  // Initialize() sets this again, so switching it on in between has no effect.
  this->SetUseCachingOfBSplineWeights(false);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::Initialize()
{
  // ITK's metric would cache the B-spline weights of the whole pool; they are computed for each subset
  // instead, in tables of the subset's size.
  this->SetUseCachingOfBSplineWeights(false);
  Superclass::Initialize();
  // ITK's sampling fills the pool with copies of what it found inside the fixed mask; when it found
  // nothing, the pool holds no point of the image at all.
  const auto inside = [this](const typename SampleContainerType::value_type & sample)
  { return this->m_FixedImageMask->IsInsideInWorldSpace(sample.point); };
  // none_of() is also true for an empty range, so an empty pool is rejected here as well when a
  // mask is set. Without a mask the test is skipped.
  if (this->m_FixedImageMask &&
      std::none_of(this->m_FixedImageSamples.begin(), this->m_FixedImageSamples.end(), inside))
  {
    itkExceptionMacro(<< "No point of the fixed image lies inside the fixed image mask");
  }
  // A copy is needed because DrawSubset() overwrites m_FixedImageSamples at each evaluation;
  // drawing from that container would shrink the choice to the previous subset.
  m_Pool = this->m_FixedImageSamples;
  // Seeding here restarts the sequence: with the same pool, settings and seed, the same series of
  // evaluations draws the same subsets.
  m_Generator->SetSeed(m_SampleSeed);
  // The interpolator, bin size and draw bounds are prepared only in this mode, so turning it on
  // later calls for another Initialize().
  if (m_UseContinuousSamples)
  {
    m_FixedInterpolator = FixedInterpolatorType::New();
    m_FixedInterpolator->SetInputImage(this->m_FixedImage);
    this->ComputeFixedImageBinning();
    this->ComputeDrawBounds();
  }
  if (this->m_TransformIsBSpline)
  {
    // The tables get one row per drawn sample, not per pool sample. Their size is fixed here, so
    // the number of samples per evaluation must not grow without another Initialize().
    const SizeValueType count = m_NumberOfSamplesPerEvaluation;
    // Switched on only after the superclass has initialised; before that, it would have sized and
    // filled tables for the whole pool.
    this->m_UseCachingOfBSplineWeights = true;
    this->m_BSplineTransformWeightsArray.SetSize(count, this->m_NumBSplineWeights);
    this->m_BSplineTransformIndicesArray.SetSize(count, this->m_NumBSplineWeights);
    this->m_BSplinePreTransformPointsArray.resize(count);
    this->m_WithinBSplineSupportRegionArray.resize(count);
  }
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::ComputeFixedImageBinning()
{
  // As ITK's Initialize(): the range of the buffered fixed image, inside the mask if there is one, spread
  // over the bins but two of padding on either side.
  constexpr double    padding = 2.0;
  const TFixedImage * image = this->m_FixedImage;
  // Both extremes start at the opposite end of the double range, so the first accepted voxel
  // replaces both, negative values included.
  double              lowest = NumericTraits<double>::max();
  double              highest = NumericTraits<double>::NonpositiveMin();
  for (ImageRegionConstIteratorWithIndex<TFixedImage> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    if (this->m_FixedImageMask)
    {
      typename TFixedImage::PointType point;
      image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      if (!this->m_FixedImageMask->IsInsideInWorldSpace(point))
      {
        continue;
      }
    }
    const double value = it.Get();
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  // With 50 bins and values from 0 to 460, the bin size is 460 / 46 = 10 and the normalised
  // minimum 0 / 10 - 2 = -2. A value of 234 then falls in bin 23.4 + 2, truncated to 25.
  m_FixedImageBinSize = (highest - lowest) / (static_cast<double>(this->GetNumberOfHistogramBins()) - 2.0 * padding);
  m_FixedImageNormalizedMin = lowest / m_FixedImageBinSize - padding;
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::ComputeDrawBounds()
{
  const typename TFixedImage::RegionType region = this->GetFixedImageRegion();
  for (unsigned int d = 0; d < TFixedImage::ImageDimension; ++d)
  {
    // The distance between the first and the last voxel centre, one less than the size. Draws thus
    // stay between centres, where interpolation has voxels on both sides.
    const double extent = static_cast<double>(region.GetSize()[d]) - 1.0;
    // The margin is converted from physical units to voxels and capped so that the bounds cannot
    // cross on a thin axis. For a margin of 10 and a spacing of 2, 100 voxels from index 0 give
    // the bounds 5 and 94; with 5 voxels the cap of 1.8 applies, giving 1.8 and 2.2. A single
    // voxel gives two equal bounds.
    const double margin = std::min(m_FaceMargin / this->m_FixedImage->GetSpacing()[d], 0.45 * extent);
    const double first = region.GetIndex()[d];
    m_DrawLowerIndex[d] = first + margin;
    m_DrawUpperIndex[d] = first + extent - margin;
  }
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::DrawContinuousSample(
  typename SampleContainerType::value_type & sample) const
{
  FixedContinuousIndexType        index;
  typename TFixedImage::PointType point;
  // Rejected points are redrawn from the whole box, so accepted ones are spread evenly over the
  // part of it inside the mask. The limit on attempts keeps a small mask from holding up the loop.
  for (unsigned int attempt = 0; attempt < MaximumNumberOfRedraws; ++attempt)
  {
    for (unsigned int d = 0; d < TFixedImage::ImageDimension; ++d)
    {
      index[d] = m_Generator->GetUniformVariate(m_DrawLowerIndex[d], m_DrawUpperIndex[d]);
    }
    this->m_FixedImage->TransformContinuousIndexToPhysicalPoint(index, point);
    if (this->m_FixedImageMask && !this->m_FixedImageMask->IsInsideInWorldSpace(point))
    {
      continue;
    }
    sample.point = point;
    sample.value = m_FixedInterpolator->EvaluateAtContinuousIndex(index);
    // The histogram bin ITK's metric gives a value, its extremes kept off the padding.
    const auto lastBin = static_cast<OffsetValueType>(this->GetNumberOfHistogramBins()) - 3;
    // Near the mask's edge the interpolator can blend in voxels outside the mask, whose values did
    // not count towards the range, so the bin may fall outside it and is clamped. The maximum
    // itself needs this too: in the example of 50 bins, 460 gives bin 48 and is moved to 47.
    const auto bin = static_cast<OffsetValueType>(sample.value / m_FixedImageBinSize - m_FixedImageNormalizedMin);
    sample.valueIndex = static_cast<unsigned int>(std::max<OffsetValueType>(2, std::min(lastBin, bin)));
    return;
  }
  // Every attempt missed the mask, so a pool sample stands in, complete with its value and bin.
  // The pool must not be empty here, which DrawSubset() ensures.
  sample = m_Pool[m_Generator->GetIntegerVariate(static_cast<typename GeneratorType::IntegerType>(m_Pool.size() - 1))];
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::DrawSubset() const
{
  // ITK's evaluation methods are const, yet the samples they read have to be replaced.
  auto *              self = const_cast<Self *>(this);
  const SizeValueType count = m_NumberOfSamplesPerEvaluation;
  if (m_Pool.empty())
  {
    return;
  }
  self->m_FixedImageSamples.resize(count);
  // GetIntegerVariate() includes its upper bound, hence the last valid index rather than the size.
  const auto last = static_cast<typename GeneratorType::IntegerType>(m_Pool.size() - 1);
  for (SizeValueType i = 0; i < count; ++i)
  {
    if (m_UseContinuousSamples)
    {
      this->DrawContinuousSample(self->m_FixedImageSamples[i]);
    }
    else
    {
      // Drawn with replacement: a sample can occur more than once in a subset, and the count may
      // exceed the pool's size.
      self->m_FixedImageSamples[i] = m_Pool[m_Generator->GetIntegerVariate(last)];
    }
  }
  // The superclass keeps this count apart from the container, so both have to change together.
  self->m_NumberOfFixedImageSamples = count;
  if (this->m_UseCachingOfBSplineWeights)
  {
    // The rows still describe the previous subset's points; without this step the new samples
    // would be mapped with the old weights.
    self->PreComputeTransformValues();
  }
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::PreComputeTransformValues()
{
  const auto * cubic = dynamic_cast<const CubicBSplineTransformType *>(this->m_BSplineTransform.GetPointer());
  if (cubic == nullptr)
  {
    // Sets the transform's parameters to zero; every evaluation sets them again before it maps a point.
    Superclass::PreComputeTransformValues();
    return;
  }
  this->PreComputeCubicBSplineValues(*cubic);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::PreComputeCubicBSplineValues(
  const CubicBSplineTransformType & transform)
{
  constexpr unsigned int Dimension = TFixedImage::ImageDimension;
  constexpr unsigned int SupportWidth = Superclass::DeformationSplineOrder + 1;
  using ContinuousIndexType = typename WeightsFunctionType::ContinuousIndexType;
  using CoefficientImageType = typename CubicBSplineTransformType::ImageType;
  using IndexType = typename CoefficientImageType::IndexType;
  // The coefficient images of all components share one grid, so the first supplies the geometry
  // and the offsets for each of them.
  const CoefficientImageType *                  grid = transform.GetCoefficientImages()[0];
  const typename CoefficientImageType::SizeType gridSize = grid->GetLargestPossibleRegion().GetSize();
  // The transform's own test that a point's whole support lies on the grid (its limits and its nudge of an
  // index that falls on the upper limit), so that the same points count as inside.
  constexpr double lowerLimit = 0.5 * (Superclass::DeformationSplineOrder - 1);
  // For a cubic spline the lower limit is 1; ten grid points along an axis give an upper limit of
  // 8, and indices from 1 up to but not including 8 are inside. An index of 8 is nudged just
  // below, so its support is 6 to 9 instead of running past the last grid point, 9. The index is
  // changed in place, so this must come before the weights are evaluated.
  const auto       insideSupport = [&gridSize](ContinuousIndexType & index)
  {
    for (unsigned int d = 0; d < Dimension; ++d)
    {
      const double upperLimit = static_cast<double>(gridSize[d]) - lowerLimit - 1.0;
      if (Math::FloatAlmostEqual(index[d], upperLimit, 4))
      {
        index[d] = Math::FloatAddULP(upperLimit, -6);
      }
      else if (index[d] >= upperLimit || index[d] < lowerLimit)
      {
        return false;
      }
    }
    return true;
  };

  typename WeightsFunctionType::WeightsType weights(this->m_NumBSplineWeights);
  for (SizeValueType sample = 0; sample < this->m_FixedImageSamples.size(); ++sample)
  {
    const auto & point = this->m_FixedImageSamples[sample].point;
    // A point outside the support is not moved by the transform; the tables are read only inside it.
    this->m_BSplinePreTransformPointsArray[sample] = point;
    ContinuousIndexType index;
    grid->TransformPhysicalPointToContinuousIndex(point, index);
    const bool inside = insideSupport(index);
    this->m_WithinBSplineSupportRegionArray[sample] = inside;
    if (!inside)
    {
      // This row's weights and indices keep whatever an earlier subset left there; the flag just
      // stored marks them as not to be read.
      continue;
    }
    IndexType supportStart;
    m_WeightsFunction->Evaluate(index, weights, supportStart);
    // The coefficients of the support in the order of the grid's memory, first axis fastest.
    const OffsetValueType startOffset = grid->ComputeOffset(supportStart);
    const auto &          strides = grid->GetOffsetTable();
    SizeValueType         k = 0;
    for (unsigned int z = 0; z < SupportWidth; ++z)
    {
      for (unsigned int y = 0; y < SupportWidth; ++y)
      {
        for (unsigned int x = 0; x < SupportWidth; ++x, ++k)
        {
          this->m_BSplineTransformWeightsArray[sample][k] = weights[k];
          // The first axis has a stride of one. On a grid of 10 by 12 points per slice, the
          // strides are 10 and 120, so x = 1, y = 2, z = 1 lies 1 + 20 + 120 = 141 past the start.
          // The loops run in the order of the weights, so k pairs each weight with its
          // coefficient.
          this->m_BSplineTransformIndicesArray[sample][k] = startOffset + x + y * strides[1] + z * strides[2];
        }
      }
    }
  }
}

template <typename TFixedImage, typename TMovingImage>
auto
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetValue(
  const ParametersType & parameters) const -> MeasureType
{
  // Repeated calls with the same parameters can return different values, since each draws anew.
  this->DrawSubset();
  return Superclass::GetValue(parameters);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetDerivative(
  const ParametersType & parameters, DerivativeType & derivative) const
{
  // This subset is not the one an earlier GetValue() used; a matching value and derivative come
  // from GetValueAndDerivative().
  this->DrawSubset();
  Superclass::GetDerivative(parameters, derivative);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetValueAndDerivative(
  const ParametersType & parameters, MeasureType & value, DerivativeType & derivative) const
{
  // One draw serves both results, so the derivative belongs to the value returned with it.
  this->DrawSubset();
  Superclass::GetValueAndDerivative(parameters, value, derivative);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::PrintSelf(std::ostream & os,
                                                                                          Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "NumberOfSamplesPerEvaluation: " << m_NumberOfSamplesPerEvaluation << std::endl;
  os << indent << "UseContinuousSamples: " << (m_UseContinuousSamples ? "On" : "Off") << std::endl;
  os << indent << "FaceMargin: " << m_FaceMargin << std::endl;
  os << indent << "SampleSeed: " << m_SampleSeed << std::endl;
  // The number of samples kept by Initialize(), not the size of the current subset.
  os << indent << "Pool: " << m_Pool.size() << " samples" << std::endl;
}
} // end namespace itk

#endif // itkStochasticMattesMutualInformationImageToImageMetric_hxx
