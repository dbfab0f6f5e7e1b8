/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationImageToImageMetricv4_h
#define itkReproducibleMattesMutualInformationImageToImageMetricv4_h

#include "itkCentralDifferenceImageFunction.h"
#include "itkImageMaskSpatialObject.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMattesMutualInformationImageToImageMetricv4.h"
#include "itkMultiTransform.h"
#include "itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader.h"

#include <vector>

namespace itk
{
/** \class ReproducibleMattesMutualInformationImageToImageMetricv4
 * \brief ITK's v4 Mattes mutual information, evaluated so that the same inputs and number of threads give the
 * same bits in every run.
 *
 * For a transform of global support, ITK's metric adds the derivative buffers of its work units into one
 * table in the order in which the work units take its lock, which changes the rounding of the sums from
 * run to run. This metric's threaders (ReproducibleMattesMutualInformationGetValueAndDerivativeThreader)
 * keep each work unit's table apart and add them up in a fixed order; the points themselves, the
 * histogram and every formula are ITK's. The number of work units follows ITK's number of threads, so a
 * run with another number of threads may differ in the last digits.
 *
 * With points of its own (SetFixedSampledPointSet) and the moving image's derivatives by ITK's central
 * differences, the metric also spares work that ITK's repeats at every evaluation, with the same arithmetic
 * and so the same bits:
 * - the fixed image is interpolated at the points once, in Initialize(): the fixed transform, image and mask
 *   stay as they are while an optimizer runs, and ITK's metric would interpolate them anew every time;
 * - a moving point is turned into a continuous index once for its bounds check and its value, and each of
 *   its central differences' neighbours once, where ITK's image functions convert each point twice;
 * - ITK's linear interpolator (the default) is called without a virtual call, which lets the compiler inline
 *   it into the central differences;
 * - the moving voxels that a point a few places further on will read are prefetched, so that the reads of
 *   the image, which miss the caches for points spread over a large image, overlap with the work on the
 *   points before it; the point is mapped by the moving transform once, for its prefetch and its evaluation;
 * - for a transform of global support, the threaders compute each point's inner products of the Jacobian and
 *   the gradient once instead of once per histogram bin, and add its derivative contributions into their
 *   table at once rather than through ITK's buffer, in the same order.
 * Anything else (a gradient image, another gradient calculator, fixed image gradients, points drawn by the
 * metric, a composite or non-linear fixed transform, a mask that is not an image) goes through ITK's own
 * evaluation, and so does every evaluation after a fixed transform, image, interpolator, mask or point set
 * was replaced or modified since Initialize().
 *
 * \ingroup RegistrationFramework
 */
template <typename TFixedImage, typename TMovingImage>
class ITK_TEMPLATE_EXPORT ReproducibleMattesMutualInformationImageToImageMetricv4
  : public MattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ReproducibleMattesMutualInformationImageToImageMetricv4);

  /** Standard class type aliases. */
  using Self = ReproducibleMattesMutualInformationImageToImageMetricv4;
  using Superclass = MattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information. */
  itkTypeMacro(ReproducibleMattesMutualInformationImageToImageMetricv4, MattesMutualInformationImageToImageMetricv4);

  using FixedImagePointType = typename Superclass::FixedImagePointType;
  using FixedImagePixelType = typename Superclass::FixedImagePixelType;
  using MovingImagePointType = typename Superclass::MovingImagePointType;
  using MovingImagePixelType = typename Superclass::MovingImagePixelType;
  using MovingImageGradientType = typename Superclass::MovingImageGradientType;
  using VirtualPointType = typename Superclass::VirtualPointType;
  using MovingInterpolatorType = typename Superclass::MovingInterpolatorType;
  static constexpr unsigned int MovingImageDimension = Superclass::MovingImageDimension;
  /** The masks whose changes the fast evaluation sees: an image, non-zero inside. */
  using FixedImageMaskImageType = ImageMaskSpatialObject<Superclass::FixedImageDimension>;
  using CentralDifferenceCalculatorType =
    CentralDifferenceImageFunction<TMovingImage, typename Superclass::CoordinateRepresentationType,
                                   MovingImageGradientType>;

  /** ITK's set-up, then the fixed image's values at the sample points, where the fast evaluation applies. */
  void
  Initialize() override;

  /** Whether Initialize() found the set-up of the fast evaluation and nothing on the fixed side changed since:
   * the threaders then take the fixed side from GetSampledFixedPoints() and the moving side from
   * EvaluateMovingPoint(). */
  bool
  UsesSampledPointCache() const;

  /** How many evaluations since Initialize() took the fixed side from the cache. */
  itkGetConstMacro(NumberOfEvaluationsFromCache, SizeValueType);

  /** Evaluate the work units one after the other on the calling thread (On) or on ITK's threads (Off, the
   * default). The work units and the order of their sums stay those of ITK's number of threads, so the bits are
   * the same either way: On spares the threads' waking and waiting where the points are few, and lets metrics
   * on other threads evaluate side by side. */
  void
  SetSerialWorkUnits(bool serial);
  bool
  GetSerialWorkUnits() const;
  itkBooleanMacro(SerialWorkUnits);

protected:
  using MetricBaseType = typename Superclass::Superclass;
  using DenseThreaderType = ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
    ThreadedImageRegionPartitioner<Superclass::VirtualImageDimension>, MetricBaseType, Self>;
  using SparseThreaderType =
    ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<ThreadedIndexedContainerPartitioner,
                                                                     MetricBaseType, Self>;
  // The threaders reach the histogram tables through this class.
  friend DenseThreaderType;
  friend SparseThreaderType;

  /** A sample point's fixed image point and value, as ITK's TransformAndEvaluateFixedPoint gives them. */
  struct SampledFixedPoint
  {
    FixedImagePointType Point;
    FixedImagePixelType Value;
    bool                IsValid;
  };

  ReproducibleMattesMutualInformationImageToImageMetricv4();
  ~ReproducibleMattesMutualInformationImageToImageMetricv4() override = default;

  const std::vector<SampledFixedPoint> &
  GetSampledFixedPoints() const
  {
    return m_SampledFixedPoints;
  }

  /** Called by the threaders before an evaluation that uses the cache: counts it, and looks up the moving
   * interpolators, which may have been replaced since Initialize(). */
  void
  BeginEvaluationFromCache();

  /** A virtual point mapped by the moving transform, as ITK's TransformAndEvaluateMovingPoint maps it. */
  MovingImagePointType
  MapToMovingSpace(const VirtualPointType & virtualPoint) const
  {
    return this->m_MovingTransform->TransformPoint(virtualPoint);
  }

  /** ITK's TransformAndEvaluateMovingPoint and, when asked for, its ComputeMovingImageGradientAtPoint by
   * central differences, at a point that MapToMovingSpace() gave, with each point converted to a continuous
   * index once. */
  bool
  EvaluateMovingPoint(const MovingImagePointType & mappedPoint, bool withGradient, MovingImagePixelType & value,
                      MovingImageGradientType & gradient) const;

  /** Asks the processor to bring into its caches the moving voxels that the evaluation at the mapped point
   * will read; no result depends on it. */
  void
  PrefetchMovingNeighbourhood(const MovingImagePointType & mappedPoint) const;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** ITK's linear interpolator, the default of the metric and of its central differences. */
  using LinearInterpolatorType =
    LinearInterpolateImageFunction<TMovingImage, typename Superclass::CoordinateRepresentationType>;

  /** The moving image's derivatives at a mapped point: ITK's CentralDifferenceImageFunction::Evaluate. */
  MovingImageGradientType
  CentralDifferences(const MovingImagePointType & point) const;

  /** The interpolator as ITK's linear interpolator, when it is one and not a subclass of it; otherwise null. */
  static const LinearInterpolatorType *
  AsLinearInterpolator(const MovingInterpolatorType * interpolator);

  /** The interpolator's value at the index: where it is ITK's linear interpolator, through a call that the
   * compiler can inline (the same function, so the same bits), otherwise through its virtual function. */
  static double
  Interpolate(const MovingInterpolatorType * interpolator, const LinearInterpolatorType * linear,
              const typename LinearInterpolatorType::ContinuousIndexType & index)
  {
    return linear != nullptr ? linear->LinearInterpolatorType::EvaluateAtContinuousIndex(index)
                             : interpolator->EvaluateAtContinuousIndex(index);
  }

  /** What the fixed values at the points depend on: the objects themselves, and the newest of their
   * modification times. */
  struct FixedSideState
  {
    const Object *   Transform;
    const Object *   Image;
    const Object *   Interpolator;
    const Object *   Mask;
    const Object *   Points;
    ModifiedTimeType Newest;

    bool
    operator==(const FixedSideState & other) const
    {
      return Transform == other.Transform && Image == other.Image && Interpolator == other.Interpolator &&
             Mask == other.Mask && Points == other.Points && Newest == other.Newest;
    }
  };

  FixedSideState
  GetFixedSideState() const;

  /** ITK's Initialize() where the metric has sample points and no moving mask: the same ranges and bins, with the
   * moving image's range from a plain loop over its voxels, which ITK's iterator with indices takes about three
   * times as long over. */
  void
  InitializeHistogramRanges();

  /** Whether every change of the fixed side shows in GetFixedSideState(): a linear transform whose
   * parameters are all it holds (a composite transform's parts change without its time), and no mask or an
   * image mask (whose time is its image's too). */
  bool
  FixedSideChangesAreSeen() const;

  /** Whether the moving side is as the fast evaluation repeats it: the central differences of Initialize(),
   * in physical space, interpolating the image whose bounds they check. */
  bool
  MovingSideIsAsInitialized() const;

  std::vector<SampledFixedPoint>          m_SampledFixedPoints;
  const CentralDifferenceCalculatorType * m_MovingCentralDifferences{ nullptr };
  const LinearInterpolatorType *          m_LinearMovingInterpolator{ nullptr };
  const LinearInterpolatorType *          m_LinearCentralDifferenceInterpolator{ nullptr };
  FixedSideState                          m_CachedFixedSide{};
  SizeValueType                           m_NumberOfEvaluationsFromCache{ 0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkReproducibleMattesMutualInformationImageToImageMetricv4.hxx"
#endif

#endif // itkReproducibleMattesMutualInformationImageToImageMetricv4_h
