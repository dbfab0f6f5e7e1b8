/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkStochasticMattesMutualInformationImageToImageMetric_h
#define itkStochasticMattesMutualInformationImageToImageMetric_h

#include "itkBSplineTransform.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMattesMutualInformationImageToImageMetric.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"

#include <vector>

namespace itk
{
/** \class StochasticMattesMutualInformationImageToImageMetric
 * \brief ITK's Mattes mutual information on a fresh subset of its samples at every evaluation.
 *
 * Initialize() draws the metric's NumberOfSpatialSamples points of the fixed image, the pool, as ITK's
 * metric does. Every evaluation then computes the metric on NumberOfSamplesPerEvaluation points drawn
 * from the pool with replacement. An optimizer that follows these evaluations sees the whole pool over
 * its iterations at the cost of a small subset each; on one fixed subset it would fit the subset's
 * noise, which a transform of many parameters (a B-spline) does readily. The draws come from a
 * generator seeded with SampleSeed at Initialize(), so the sequence of subsets, and every result, is
 * the same from run to run.
 *
 * With UseContinuousSamples on, every draw is instead a point at a uniformly random position between the
 * outer voxel centres of the fixed image region (kept FaceMargin mm inside them), the fixed image's value
 * there linearly interpolated; with a fixed mask, a point outside it is drawn again, and after
 * MaximumNumberOfRedraws misses the draw takes a point of the pool. Points on the voxel centres alone bias
 * the mutual information of an interpolated moving image towards mappings that carry centres onto centres
 * (the interpolation blurs least there), which pulls a many-parameter transform off the true mapping by a
 * fraction of a voxel; points anywhere between them do not.
 *
 * With a B-spline transform the metric keeps the B-spline weights of each subset, in tables of the
 * subset's size; tables of the whole pool would take 1 KiB a point. For ITK's cubic BSplineTransform
 * they come from the transform's own weight function alone, without the transform's sum over the
 * coefficients of a point, which the caching would throw away: the tables are the same, at a fraction
 * of the cost.
 *
 * \ingroup RegistrationFramework
 */
template <typename TFixedImage, typename TMovingImage>
class ITK_TEMPLATE_EXPORT StochasticMattesMutualInformationImageToImageMetric
  : public MattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(StochasticMattesMutualInformationImageToImageMetric);

  /** Standard class type aliases. */
  using Self = StochasticMattesMutualInformationImageToImageMetric;
  using Superclass = MattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(StochasticMattesMutualInformationImageToImageMetric, MattesMutualInformationImageToImageMetric);

  using typename Superclass::DerivativeType;
  using typename Superclass::MeasureType;
  using typename Superclass::ParametersType;

  /** Points of every evaluation, drawn from the pool. Default is 2048. */
  itkSetClampMacro(NumberOfSamplesPerEvaluation, SizeValueType, 1, NumericTraits<SizeValueType>::max());
  itkGetConstMacro(NumberOfSamplesPerEvaluation, SizeValueType);

  /** Draws anywhere between the voxel centres rather than from the pool. Default is off. */
  itkSetMacro(UseContinuousSamples, bool);
  itkGetConstMacro(UseContinuousSamples, bool);
  itkBooleanMacro(UseContinuousSamples);

  /** Distance, in mm, that continuous draws keep from the fixed region's outer voxel centres (at most 45 %
   * of an axis's extent). Default is 0. Near the faces lie the points that a mapping may carry out of the
   * moving image; dropped there from the metric, such points pull the mapping to keep them inside. */
  itkSetClampMacro(FaceMargin, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(FaceMargin, double);

  /** Attempts to draw a continuous point inside the fixed mask before a pool point is taken. */
  static constexpr unsigned int MaximumNumberOfRedraws = 100;

  /** Seed of the draws. */
  itkSetMacro(SampleSeed, unsigned int);
  itkGetConstMacro(SampleSeed, unsigned int);

  /** Draw the pool, then seed the draws. */
  void
  Initialize() override;

  /** The value, derivative or both on a new subset of the pool. */
  MeasureType
  GetValue(const ParametersType & parameters) const override;
  void
  GetDerivative(const ParametersType & parameters, DerivativeType & derivative) const override;
  void
  GetValueAndDerivative(const ParametersType & parameters, MeasureType & value,
                        DerivativeType & derivative) const override;

protected:
  StochasticMattesMutualInformationImageToImageMetric();
  ~StochasticMattesMutualInformationImageToImageMetric() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** The B-spline weights, coefficient indices and support flags of the current samples. */
  void
  PreComputeTransformValues() override;

private:
  using SampleContainerType = typename Superclass::FixedImageSampleContainer;
  using GeneratorType = Statistics::MersenneTwisterRandomVariateGenerator;
  using CubicBSplineTransformType = BSplineTransform<typename Superclass::CoordinateRepresentationType,
                                                     TFixedImage::ImageDimension, Superclass::DeformationSplineOrder>;
  using WeightsFunctionType = typename CubicBSplineTransformType::WeightsFunctionType;
  using FixedInterpolatorType = LinearInterpolateImageFunction<TFixedImage, double>;
  using FixedContinuousIndexType = ContinuousIndex<double, TFixedImage::ImageDimension>;

  /** PreComputeTransformValues() for ITK's cubic BSplineTransform: as the transform maps a point, but
   * without its sum over the coefficients. */
  void
  PreComputeCubicBSplineValues(const CubicBSplineTransformType & transform);

  /** ITK's metric places the fixed image's values in its histogram by their range inside the fixed mask;
   * continuous points need the same placement, which ITK keeps to itself. */
  void
  ComputeFixedImageBinning();

  /** The box of continuous indices that draws cover: the fixed region between its outer voxel centres,
   * FaceMargin inside them. */
  void
  ComputeDrawBounds();

  /** The fixed-image point of one continuous draw. */
  void
  DrawContinuousSample(typename SampleContainerType::value_type & sample) const;

  /** Replaces the metric's samples by a new subset of the pool. Evaluations are not concurrent: the
   * optimizer calls them one after another, and each one's threads only read the samples. */
  void
  DrawSubset() const;

  SizeValueType                           m_NumberOfSamplesPerEvaluation{ 2048 };
  unsigned int                            m_SampleSeed{ 121212 };
  bool                                    m_UseContinuousSamples{ false };
  double                                  m_FaceMargin{ 0.0 };
  SampleContainerType                     m_Pool;
  typename FixedInterpolatorType::Pointer m_FixedInterpolator;
  double                                  m_FixedImageBinSize{ 1.0 };
  double                                  m_FixedImageNormalizedMin{ 0.0 };
  FixedContinuousIndexType                m_DrawLowerIndex;
  FixedContinuousIndexType                m_DrawUpperIndex;
  typename GeneratorType::Pointer         m_Generator;
  typename WeightsFunctionType::Pointer   m_WeightsFunction;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkStochasticMattesMutualInformationImageToImageMetric.hxx"
#endif

#endif // itkStochasticMattesMutualInformationImageToImageMetric_h
