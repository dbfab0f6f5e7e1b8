/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
#define itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx

#include "itkReproducibleMattesMutualInformationImageToImageMetricv4.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

namespace itk
{
// Sets up and evaluates the metric along a fast path, falling back to ITK's own steps where that
// path does not apply. Initialize() finds the histogram ranges, then decides whether the fixed
// values can be stored once, and records the state of the fixed side they came from. Before an
// evaluation, UsesSampledPointCache() compares that record with the current state, and
// BeginEvaluationFromCache() must run before any point is evaluated, because it refreshes the
// interpolator pointers. The mapped moving point is then passed to PrefetchMovingNeighbourhood()
// and to EvaluateMovingPoint(), which calls CentralDifferences() for the gradient. A null
// m_MovingCentralDifferences marks the fast path as off.
template <typename TFixedImage, typename TMovingImage>
ReproducibleMattesMutualInformationImageToImageMetricv4<
  TFixedImage, TMovingImage>::ReproducibleMattesMutualInformationImageToImageMetricv4()
{
  // The superclass constructor has already run, so these assignments replace whatever threaders it
  // installed. SetSerialWorkUnits() casts to exactly these two types without a check, so a change
  // of type here has to be made there too.
  this->m_DenseGetValueAndDerivativeThreader = DenseThreaderType::New();
  this->m_SparseGetValueAndDerivativeThreader = SparseThreaderType::New();
}

template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::SetSerialWorkUnits(bool serial)
{
  // Returning early when nothing changes keeps the metric's modification time as it was.
  if (serial == this->GetSerialWorkUnits())
  {
    return;
  }
  // The constructor made both threaders of these types, and nothing replaces them.
  static_cast<DenseThreaderType *>(this->m_DenseGetValueAndDerivativeThreader.GetPointer())->SetSerialWorkUnits(serial);
  // The dense threader splits an image region and the sparse one an indexed container such as the
  // sample points. Setting both makes the choice hold whichever of them runs the evaluation, and
  // lets GetSerialWorkUnits() ask just one.
  static_cast<SparseThreaderType *>(this->m_SparseGetValueAndDerivativeThreader.GetPointer())
    ->SetSerialWorkUnits(serial);
  this->Modified();
}

template <typename TFixedImage, typename TMovingImage>
bool
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::GetSerialWorkUnits() const
{
  // Both threaders are switched together.
  return static_cast<const SparseThreaderType *>(this->m_SparseGetValueAndDerivativeThreader.GetPointer())
    ->GetSerialWorkUnits();
}

template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::Initialize()
{
  // The shortcut's moving range covers the whole buffer, so it is taken only without a moving
  // mask. Either branch must come first: the tests and the point loop below use objects that the
  // base set-up prepares.
  if (this->m_UseSampledPointSet && this->m_MovingImageMask.IsNull())
  {
    this->InitializeHistogramRanges();
  }
  else
  {
    Superclass::Initialize();
  }
  // Results of an earlier Initialize() are dropped before the tests below, so each early return
  // leaves the fast path off.
  m_SampledFixedPoints.clear();
  m_MovingCentralDifferences = nullptr;
  m_NumberOfEvaluationsFromCache = 0;

  // The fast evaluation repeats ITK's steps for its default set-up only: points of the metric's own, the moving
  // image's derivatives by central differences in physical space, and no fixed image gradients.
  const auto * const centralDifferences =
    dynamic_cast<const CentralDifferenceCalculatorType *>(this->m_MovingImageGradientCalculator.GetPointer());
  // The cast yields null for any other gradient calculator and for none at all.
  // FixedSideChangesAreSeen() comes last because it is the test that dereferences the fixed
  // transform.
  if (!this->m_UseSampledPointSet || this->m_UseMovingImageGradientFilter || this->GetGradientSourceIncludesFixed() ||
      centralDifferences == nullptr || this->m_VirtualSampledPointSet.IsNull() || !this->FixedSideChangesAreSeen())
  {
    return;
  }
  // Stored before the check, since MovingSideIsAsInitialized() reads this member; it is taken back
  // if the check fails.
  m_MovingCentralDifferences = centralDifferences;
  if (!this->MovingSideIsAsInitialized())
  {
    m_MovingCentralDifferences = nullptr;
    return;
  }

  // Entry i of the cache belongs to virtual point i. Points that cannot be used are kept with
  // IsValid false rather than left out, so the indices stay aligned.
  const auto & points = *this->m_VirtualSampledPointSet->GetPoints();
  m_SampledFixedPoints.resize(points.Size());
  for (SizeValueType index = 0; index < points.Size(); ++index)
  {
    SampledFixedPoint & fixed = m_SampledFixedPoints[index];
    fixed.IsValid = this->TransformAndEvaluateFixedPoint(points.ElementAt(index), fixed.Point, fixed.Value);
  }
  // Recorded only once the values exist, as the reference that UsesSampledPointCache() compares
  // with later.
  m_CachedFixedSide = this->GetFixedSideState();
}

// Calls the base metric's Initialize() directly, passing over the Mattes class, whose own scan of
// the moving image would otherwise run as well. The steps that class adds are therefore repeated
// here, and have to follow it for the bins to agree.
template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::InitializeHistogramRanges()
{
  // MattesMutualInformationImageToImageMetricv4::Initialize() for sample points and no moving mask, step for
  // step; only the moving image's range is found by a loop over its buffer, in the order of ITK's iterator.
  MetricBaseType::Initialize();
  if (this->GetGradientSourceIncludesFixed() || !this->GetGradientSourceIncludesMoving())
  {
    itkExceptionMacro("Expected gradient source to be only Moving. Instead gradient source is: "
                      " Fixed: "
                      << this->GetGradientSourceIncludesFixed()
                      << " Moving: " << this->GetGradientSourceIncludesMoving());
  }
  using FixedPixelType = typename TFixedImage::PixelType;
  using MovingPixelType = typename TMovingImage::PixelType;
  // The range starts inverted, so the first value read sets both ends. NonpositiveMin() is the
  // most negative value of the type, whereas min() of a floating-point type is a tiny positive
  // number and would hide a negative maximum.
  this->m_FixedImageTrueMin = NumericTraits<FixedPixelType>::max();
  this->m_FixedImageTrueMax = NumericTraits<FixedPixelType>::NonpositiveMin();
  // Widens the fixed range by the voxel nearest to the point, not by an interpolated value. A
  // point outside the buffer has no voxel and leaves the range as it is.
  const auto includeFixedValueAt = [this](const FixedImagePointType & point)
  {
    typename TFixedImage::IndexType index;
    if (this->m_FixedImage->TransformPhysicalPointToIndex(point, index))
    {
      const FixedPixelType value = this->m_FixedImage->GetPixel(index);
      this->m_FixedImageTrueMin = (this->m_FixedImageTrueMin < value) ? this->m_FixedImageTrueMin : value;
      this->m_FixedImageTrueMax = (this->m_FixedImageTrueMax > value) ? this->m_FixedImageTrueMax : value;
    }
  };
  // Points given in virtual space must go through the fixed transform to reach the fixed image;
  // points given in fixed space are used as they are.
  if (this->m_UseVirtualSampledPointSet)
  {
    if (this->m_FixedTransform.IsNull())
    {
      itkExceptionMacro(
        "Unable to get transform for mapping sampled point set from virtual space to fixed image space.");
    }
    for (const auto & point : *this->m_VirtualSampledPointSet->GetPoints())
    {
      includeFixedValueAt(this->m_FixedTransform->TransformPoint(point));
    }
  }
  else
  {
    for (const auto & point : *this->m_FixedSampledPointSet->GetPoints())
    {
      includeFixedValueAt(point);
    }
  }

  this->m_MovingImageTrueMin = NumericTraits<MovingPixelType>::max();
  this->m_MovingImageTrueMax = NumericTraits<MovingPixelType>::NonpositiveMin();
  const MovingPixelType *       voxel = this->m_MovingImage->GetBufferPointer();
  // The count comes from the buffered region because the loop walks the memory itself, so the
  // range covers the voxels held in memory.
  const MovingPixelType * const end = voxel + this->m_MovingImage->GetBufferedRegion().GetNumberOfPixels();
  for (; voxel != end; ++voxel)
  {
    const MovingPixelType value = *voxel;
    this->m_MovingImageTrueMin = (this->m_MovingImageTrueMin < value) ? this->m_MovingImageTrueMin : value;
    this->m_MovingImageTrueMax = (this->m_MovingImageTrueMax > value) ? this->m_MovingImageTrueMax : value;
  }

  // Two bins are kept free at each end of the histogram, giving the window that spreads a value
  // over neighbouring bins room at the extremes.
  constexpr int padding = 2;
  using PDFValueType = typename Superclass::PDFValueType;
  // With 50 bins and values from 100 to 330, 46 bins span the range and each is 230 / 46 = 5 wide.
  this->m_FixedImageBinSize = (this->m_FixedImageTrueMax - this->m_FixedImageTrueMin) /
                              static_cast<PDFValueType>(this->m_NumberOfHistogramBins - 2 * padding);
  // Subtracting this from value / bin size gives a position in bins. In the same example it is 100
  // / 5 - 2 = 18, so 100 falls at 20 - 18 = 2 and 330 at 66 - 18 = 48.
  this->m_FixedImageNormalizedMin =
    this->m_FixedImageTrueMin / this->m_FixedImageBinSize - static_cast<PDFValueType>(padding);
  this->m_MovingImageBinSize = (this->m_MovingImageTrueMax - this->m_MovingImageTrueMin) /
                               static_cast<PDFValueType>(this->m_NumberOfHistogramBins - 2 * padding);
  this->m_MovingImageNormalizedMin =
    this->m_MovingImageTrueMin / this->m_MovingImageBinSize - static_cast<PDFValueType>(padding);
}

// The addresses reveal a replaced object and the time a modified one. One time is enough for all
// of them, since ITK's time stamps grow across all objects: if the newest is 12, a later
// Modified() on any of them gets a stamp above 12. The transform, image, interpolator and point
// set must not be null here.
template <typename TFixedImage, typename TMovingImage>
auto
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::GetFixedSideState() const
  -> FixedSideState
{
  FixedSideState state{ this->m_FixedTransform.GetPointer(),
                        this->m_FixedImage.GetPointer(),
                        this->m_FixedInterpolator.GetPointer(),
                        this->m_FixedImageMask.GetPointer(),
                        this->m_VirtualSampledPointSet.GetPointer(),
                        std::max({ this->m_FixedTransform->GetMTime(), this->m_FixedImage->GetMTime(),
                                   this->m_FixedInterpolator->GetMTime(),
                                   this->m_VirtualSampledPointSet->GetMTime() }) };
  // The mask is optional. Adding or removing one still shows, because its address, null or not, is
  // part of the state.
  if (this->m_FixedImageMask)
  {
    state.Newest = std::max(state.Newest, this->m_FixedImageMask->GetMTime());
  }
  return state;
}

template <typename TFixedImage, typename TMovingImage>
bool
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::FixedSideChangesAreSeen() const
{
  using CompositeType = MultiTransform<typename Superclass::FixedTransformType::ScalarType,
                                       Superclass::FixedTransformType::InputSpaceDimension,
                                       Superclass::FixedTransformType::OutputSpaceDimension>;
  // The category alone is not enough: a composite made of linear transforms also reports itself as
  // linear, so the cast has to exclude it.
  return this->m_FixedTransform->GetTransformCategory() == TransformBaseTemplateEnums::TransformCategory::Linear &&
         dynamic_cast<const CompositeType *>(this->m_FixedTransform.GetPointer()) == nullptr &&
         (this->m_FixedImageMask.IsNull() ||
          dynamic_cast<const FixedImageMaskImageType *>(this->m_FixedImageMask.GetPointer()) != nullptr);
}

template <typename TFixedImage, typename TMovingImage>
bool
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::MovingSideIsAsInitialized() const
{
  // The address is compared first, so the stored pointer, which owns nothing, is followed only
  // while the metric still holds that same calculator. Callers make sure it is not null, as two
  // null pointers would compare equal.
  return this->m_MovingImageGradientCalculator == m_MovingCentralDifferences &&
         m_MovingCentralDifferences->GetUseImageDirection() &&
         m_MovingCentralDifferences->GetInterpolator() != nullptr &&
         m_MovingCentralDifferences->GetInterpolator()->GetInputImage() == m_MovingCentralDifferences->GetInputImage();
}

template <typename TFixedImage, typename TMovingImage>
bool
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::UsesSampledPointCache() const
{
  // A fixed transform, image, mask or point set replaced or changed since Initialize() would make the cached
  // values stale.
  return m_MovingCentralDifferences != nullptr && this->MovingSideIsAsInitialized() &&
         m_SampledFixedPoints.size() == this->m_VirtualSampledPointSet->GetNumberOfPoints() &&
         this->GetFixedSideState() == m_CachedFixedSide;
}

template <typename TFixedImage, typename TMovingImage>
auto
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::AsLinearInterpolator(
  const MovingInterpolatorType * interpolator) -> const LinearInterpolatorType *
{
  // A subclass may evaluate otherwise: only the class itself is called directly.
  return interpolator != nullptr && typeid(*interpolator) == typeid(LinearInterpolatorType)
           ? static_cast<const LinearInterpolatorType *>(interpolator)
           : nullptr;
}

// Needs a true UsesSampledPointCache(), as it follows m_MovingCentralDifferences. It writes plain
// members that EvaluateMovingPoint() reads, so it belongs before the work units start, not inside
// them.
template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::BeginEvaluationFromCache()
{
  ++m_NumberOfEvaluationsFromCache;
  // Interpolate() prefers these pointers to the interpolator it is given, so one left from an
  // earlier evaluation would keep a replaced interpolator in use.
  m_LinearMovingInterpolator = AsLinearInterpolator(this->m_MovingInterpolator.GetPointer());
  m_LinearCentralDifferenceInterpolator = AsLinearInterpolator(m_MovingCentralDifferences->GetInterpolator());
}

template <typename TFixedImage, typename TMovingImage>
bool
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::EvaluateMovingPoint(
  const MovingImagePointType & mappedPoint, bool withGradient, MovingImagePixelType & value,
  MovingImageGradientType & gradient) const
{
  // A rejected point returns false with a value of zero. The gradient is written only when the
  // point is accepted and withGradient is set; otherwise the caller's content stays.
  value = NumericTraits<MovingImagePixelType>::ZeroValue();
  if (this->m_MovingImageMask && !this->m_MovingImageMask->IsInsideInWorldSpace(mappedPoint))
  {
    return false;
  }
  typename MovingInterpolatorType::ContinuousIndexType index;
  this->m_MovingInterpolator->GetInputImage()->TransformPhysicalPointToContinuousIndex(mappedPoint, index);
  // The bounds test must precede the interpolation, which expects an index inside the buffer. The
  // same index serves both.
  if (!this->m_MovingInterpolator->IsInsideBuffer(index))
  {
    return false;
  }
  value = static_cast<MovingImagePixelType>(
    Interpolate(this->m_MovingInterpolator.GetPointer(), m_LinearMovingInterpolator, index));
  if (withGradient)
  {
    gradient = this->CentralDifferences(mappedPoint);
  }
  return true;
}

template <typename TFixedImage, typename TMovingImage>
auto
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::CentralDifferences(
  const MovingImagePointType & point) const -> MovingImageGradientType
{
  using PointValueType = typename MovingImagePointType::ValueType;
  using ContinuousIndexType = typename CentralDifferenceCalculatorType::ContinuousIndexType;
  const auto * const image = m_MovingCentralDifferences->GetInputImage();
  const auto * const interpolator = m_MovingCentralDifferences->GetInterpolator();
  const auto &       spacing = image->GetSpacing();

  // The steps of CentralDifferenceImageFunction::Evaluate, each neighbour converted to an index once for both its
  // bounds check and its interpolation.
  MovingImageGradientType derivative;
  // Both neighbours start at the point, and only the current axis is moved in each pass. The steps
  // are taken along the physical axes, so the result needs no rotation by the image's direction.
  MovingImagePointType    before = point;
  MovingImagePointType    after = point;
  ContinuousIndexType     beforeIndex;
  ContinuousIndexType     afterIndex;
  for (unsigned int dim = 0; dim < MovingImageDimension; ++dim)
  {
    // Half a spacing to each side: with spacing 2 and the point at 10, the neighbours are at 9 and
    // 11. Values of 30 and 50 there give (50 - 30) / 2 = 10.
    const PointValueType offset = static_cast<PointValueType>(0.5) * spacing[dim];
    before[dim] = point[dim] - offset;
    after[dim] = point[dim] + offset;
    image->TransformPhysicalPointToContinuousIndex(before, beforeIndex);
    image->TransformPhysicalPointToContinuousIndex(after, afterIndex);
    // The derivative along an axis stays zero when either neighbour is outside the buffer; the
    // other axes are still computed.
    derivative[dim] = 0.0;
    if (m_MovingCentralDifferences->IsInsideBuffer(beforeIndex) &&
        m_MovingCentralDifferences->IsInsideBuffer(afterIndex))
    {
      // The distance is taken from the rounded coordinates, not from the spacing, since rounding
      // can make the two differ. The test below avoids dividing by a distance that has all but
      // vanished.
      const PointValueType delta = after[dim] - before[dim];
      if (delta > 10.0 * NumericTraits<PointValueType>::epsilon())
      {
        derivative[dim] = (Interpolate(interpolator, m_LinearCentralDifferenceInterpolator, afterIndex) -
                           Interpolate(interpolator, m_LinearCentralDifferenceInterpolator, beforeIndex)) /
                          delta;
      }
    }
    // Puts this axis back exactly, so the next pass differs from the point along its own axis
    // alone.
    before[dim] = point[dim];
    after[dim] = point[dim];
  }
  return derivative;
}

template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::PrefetchMovingNeighbourhood(
  const MovingImagePointType & mappedPoint) const
{
  const TMovingImage * const                    image = this->m_MovingImage.GetPointer();
  ContinuousIndex<double, MovingImageDimension> index;
  image->TransformPhysicalPointToContinuousIndex(mappedPoint, index);

  // The value and the central differences read the voxels from 0.5 voxel below the point's index to 1.5 above
  // it along each axis: the first index of that block, and nothing near an edge of the buffer (or a point that
  // maps nowhere), whose reads are few.
  const auto &    region = image->GetBufferedRegion();
  OffsetValueType first = 0;
  for (unsigned int dim = 0; dim < MovingImageDimension; ++dim)
  {
    // For an index of 10.3 the reads fall between 9.8 and 11.3 at most, and this gives 9, so
    // voxels 9 to 11 cover them. For 10.7 it gives 10, and voxels 10 to 12 do.
    const double lowest = std::floor(index[dim] - 0.5);
    const auto   start = static_cast<double>(region.GetIndex(dim));
    // Written as a negated condition so that a NaN index, for which every comparison is false,
    // also returns. The test comes before the cast to an integer below, which is undefined for NaN
    // and for values out of range.
    if (!(lowest >= start && lowest + 2.0 < start + static_cast<double>(region.GetSize(dim))))
    {
      return;
    }
    // The offset table holds the distance in voxels between neighbours along each axis, and the
    // region's start is subtracted because the buffer begins there.
    first += (static_cast<OffsetValueType>(lowest) - region.GetIndex(dim)) * image->GetOffsetTable()[dim];
  }

  // Three voxels along the first axis lie in one or two cache lines; the rows across the other axes are apart.
  const auto * const      voxels = image->GetBufferPointer() + first;
  const OffsetValueType * strides = image->GetOffsetTable();
  // The block has three voxels per axis, hence 3 rows in two dimensions and 9 in three.
  unsigned int            rows = 1;
  for (unsigned int dim = 1; dim < MovingImageDimension; ++dim)
  {
    rows *= 3;
  }
  for (unsigned int row = 0; row < rows; ++row)
  {
    // The row number is read as base-3 digits, one for each axis after the first. In three
    // dimensions row 5 gives 5 % 3 = 2 steps along axis 1 and then 5 / 3 = 1 step along axis 2.
    OffsetValueType rowOffset = 0;
    unsigned int    digits = row;
    for (unsigned int dim = 1; dim < MovingImageDimension; ++dim)
    {
      rowOffset += static_cast<OffsetValueType>(digits % 3) * strides[dim];
      digits /= 3;
    }
    // The first and last voxel of the row are requested, which covers a row that straddles two
    // cache lines.
    __builtin_prefetch(voxels + rowOffset);
    __builtin_prefetch(voxels + rowOffset + 2);
  }
}

template <typename TFixedImage, typename TMovingImage>
void
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>::PrintSelf(std::ostream & os,
                                                                                              Indent indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "SampledFixedPoints: " << m_SampledFixedPoints.size() << std::endl;
  // Shows what Initialize() decided; the comparison with the current fixed side is made in
  // UsesSampledPointCache().
  os << indent << "UsesSampledPointCache: " << (m_MovingCentralDifferences != nullptr) << std::endl;
  os << indent << "NumberOfEvaluationsFromCache: " << m_NumberOfEvaluationsFromCache << std::endl;
  os << indent << "SerialWorkUnits: " << (this->GetSerialWorkUnits() ? "On" : "Off") << std::endl;
}
} // end namespace itk

#endif // itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
