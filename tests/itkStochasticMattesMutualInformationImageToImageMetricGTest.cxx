/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkStochasticMattesMutualInformationImageToImageMetric.h"

#include "regtoolTestSupport.h"

#include "itkBSplineTransform.h"
#include "itkBSplineTransformInitializer.h"
#include "itkEuler3DTransform.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using StochasticMetricType = itk::StochasticMattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using MetricType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using BSplineType = itk::BSplineTransform<double, 3, 3>;

// Hands a metric its images (the fixed image's whole region), transform and linear interpolator.
template <typename TMetric>
void
ConnectMetric(TMetric & metric, const ImageType * fixed, const ImageType * moving, BSplineType * transform)
{
  metric.SetFixedImage(fixed);
  metric.SetMovingImage(moving);
  metric.SetFixedImageRegion(fixed->GetLargestPossibleRegion());
  metric.SetTransform(transform);
  metric.SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
}

// The metric with a way to hold its B-spline tables of the current samples against the ones ITK's own
// precomputation, which maps every sample through the transform, gives for the same samples.
class TableCheckingMetric : public StochasticMetricType
{
public:
  using Self = TableCheckingMetric;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  struct Comparison
  {
    std::size_t inside{ 0 };
    std::size_t outside{ 0 };
    std::size_t differences{ 0 };
  };

  Comparison
  CompareWithTransformsOwnTables()
  {
    const auto weights = this->m_BSplineTransformWeightsArray;
    const auto indices = this->m_BSplineTransformIndicesArray;
    const auto points = this->m_BSplinePreTransformPointsArray;
    const auto inside = this->m_WithinBSplineSupportRegionArray;
    this->itk::ImageToImageMetric<ImageType, ImageType>::PreComputeTransformValues();
    Comparison comparison;
    for (std::size_t sample = 0; sample < this->m_NumberOfFixedImageSamples; ++sample)
    {
      const bool same = inside[sample] == this->m_WithinBSplineSupportRegionArray[sample] &&
                        points[sample] == this->m_BSplinePreTransformPointsArray[sample];
      comparison.differences += same ? 0 : 1;
      if (!inside[sample])
      {
        ++comparison.outside;
        continue;
      }
      ++comparison.inside;
      for (unsigned int k = 0; k < this->m_NumBSplineWeights; ++k)
      {
        comparison.differences += weights[sample][k] == this->m_BSplineTransformWeightsArray[sample][k] &&
                                      indices[sample][k] == this->m_BSplineTransformIndicesArray[sample][k]
                                    ? 0
                                    : 1;
      }
    }
    return comparison;
  }
};

// A 32^3 phantom of 3 mm voxels against the same phantom moved by 2 mm, under a B-spline of 4^3 mesh cells at
// zero: the metric's derivative by the control points is far from zero.
class StochasticMattesMutualInformationTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
    s_Fixed = regtool_test::MakeDetailedPhantom({ { 32, 32, 32 } }, ImageType::SpacingType(3.0));
    auto                                                   shift = itk::TranslationTransform<double, 3>::New();
    itk::TranslationTransform<double, 3>::OutputVectorType offset;
    offset[0] = 2.0;
    offset[1] = -1.0;
    offset[2] = 1.0;
    shift->Translate(offset);
    s_Moving = regtool_test::ResampleImage(s_Fixed, shift, s_Fixed);
  }

  static void
  TearDownTestSuite()
  {
    s_Fixed = nullptr;
    s_Moving = nullptr;
  }

  static BSplineType::Pointer
  MakeTransform()
  {
    auto transform = BSplineType::New();
    auto initializer = itk::BSplineTransformInitializer<BSplineType, ImageType>::New();
    initializer->SetTransform(transform);
    initializer->SetImage(s_Fixed);
    BSplineType::MeshSizeType meshSize;
    meshSize.Fill(4);
    initializer->SetTransformDomainMeshSize(meshSize);
    initializer->InitializeTransform();
    transform->SetIdentity();
    return transform;
  }

  /** A metric of the given kind on the pair, with a pool (or sample set) of 20000 points, initialized. */
  template <typename TMetric>
  static typename TMetric::Pointer
  MakeMetric(BSplineType * transform)
  {
    auto metric = TMetric::New();
    ConnectMetric(*metric, s_Fixed, s_Moving, transform);
    metric->SetNumberOfHistogramBins(32);
    metric->SetNumberOfSpatialSamples(20000);
    metric->SetUseExplicitPDFDerivatives(false);
    metric->ReinitializeSeed(7);
    metric->Initialize();
    return metric;
  }

  static ImageType::Pointer s_Fixed;
  static ImageType::Pointer s_Moving;
};

ImageType::Pointer StochasticMattesMutualInformationTest::s_Fixed;
ImageType::Pointer StochasticMattesMutualInformationTest::s_Moving;

TEST_F(StochasticMattesMutualInformationTest, DrawsANewSubsetEachTimeInTheSameSequenceEveryRun)
{
  const auto transform = MakeTransform();
  const auto parameters = transform->GetParameters();
  for (const bool continuous : { false, true })
  {
    std::vector<double> values[2];
    for (auto & run : values)
    {
      const auto metric = MakeMetric<StochasticMetricType>(transform);
      metric->SetUseContinuousSamples(continuous);
      metric->SetNumberOfSamplesPerEvaluation(500);
      metric->SetSampleSeed(11);
      metric->Initialize();
      for (int evaluation = 0; evaluation < 4; ++evaluation)
      {
        StochasticMetricType::MeasureType    value;
        StochasticMetricType::DerivativeType derivative;
        metric->GetValueAndDerivative(parameters, value, derivative);
        run.push_back(value);
      }
      run.push_back(metric->GetValue(parameters));
    }
    EXPECT_EQ(values[0], values[1]) << "continuous: " << continuous;
    for (std::size_t n = 1; n < values[0].size(); ++n)
    {
      EXPECT_NE(values[0][n], values[0][n - 1])
        << "evaluation " << n << " saw the same points as the one before; continuous: " << continuous;
    }
  }
}

// The metric with its current samples in view.
class SampleExposingMetric : public StochasticMetricType
{
public:
  using Self = SampleExposingMetric;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  const FixedImageSampleContainer &
  Samples() const
  {
    return this->m_FixedImageSamples;
  }
};

// Continuous draws on an oblique ramp, whose linear interpolation is exact: every point lies between the
// outer voxel centres (and as far inside them as asked) and inside the mask, carries the ramp's value there
// and the histogram bin ITK's metric gives the pool's values around it. Without a mask or with a box, nearly
// all points lie off the centres; a mask of two voxels is too small to hit, and the draws fall back on the
// pool's points.
TEST(StochasticMattesMutualInformation, DrawsContinuousPointsWithTheFixedImagesValueThere)
{
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  auto fixed = ImageType::New();
  fixed->SetRegions(ImageType::SizeType{ { 20, 18, 16 } });
  ImageType::SpacingType spacing;
  spacing[0] = 1.5;
  spacing[1] = 2.0;
  spacing[2] = 2.5;
  fixed->SetSpacing(spacing);
  fixed->SetOrigin(regtool_test::Point(-10.0, 5.0, 3.0));
  auto tilt = itk::Euler3DTransform<double>::New();
  tilt->SetRotation(0.2, -0.1, 0.15);
  fixed->SetDirection(tilt->GetMatrix());
  fixed->Allocate();
  const auto ramp = [](const itk::ContinuousIndex<double, 3> & index)
  { return 1.0 + 2.0 * index[0] + 3.0 * index[1] + 5.0 * index[2]; };
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(fixed, fixed->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<float>(ramp(itk::ContinuousIndex<double, 3>(it.GetIndex()))));
  }
  const auto maskOf = [&fixed](const ImageType::IndexType & first, const ImageType::SizeType & size)
  {
    auto mask = regtool_test::MakeUniformMask(fixed, 0);
    auto image = const_cast<itk::ImageMaskSpatialObject<3>::ImageType *>(mask->GetImage());
    for (itk::ImageRegionIterator<itk::ImageMaskSpatialObject<3>::ImageType> it(image, { first, size }); !it.IsAtEnd();
         ++it)
    {
      it.Set(1);
    }
    image->Modified();
    mask->Update();
    return mask;
  };
  auto transform = BSplineType::New();
  auto initializer = itk::BSplineTransformInitializer<BSplineType, ImageType>::New();
  initializer->SetTransform(transform);
  initializer->SetImage(fixed);
  BSplineType::MeshSizeType meshSize;
  meshSize.Fill(3);
  initializer->SetTransformDomainMeshSize(meshSize);
  initializer->InitializeTransform();
  transform->SetIdentity();

  const struct
  {
    const char *                            mask;
    itk::ImageMaskSpatialObject<3>::Pointer spatialObject;
    double                                  leastOffCentre;
    double                                  mostOffCentre;
    double                                  faceMargin;
  } cases[] = { { "none", nullptr, 0.95, 1.0, 0.0 },
                { "none, 6 mm from the faces", nullptr, 0.95, 1.0, 6.0 },
                { "a box", maskOf({ { 4, 3, 5 } }, { { 8, 9, 6 } }), 0.95, 1.0, 0.0 },
                { "two voxels", maskOf({ { 7, 7, 7 } }, { { 2, 1, 1 } }), 0.0, 0.3, 0.0 } };
  for (const auto & entry : cases)
  {
    auto metric = SampleExposingMetric::New();
    ConnectMetric(*metric, fixed, fixed, transform);
    metric->SetFixedImageMask(entry.spatialObject);
    metric->SetNumberOfHistogramBins(32);
    metric->SetNumberOfSpatialSamples(500);
    metric->SetUseContinuousSamples(true);
    metric->SetFaceMargin(entry.faceMargin);
    metric->SetNumberOfSamplesPerEvaluation(3000);
    metric->Initialize();
    // The pool, with the bins ITK's metric gave its values, ordered by value.
    auto pool = metric->Samples();
    std::sort(pool.begin(), pool.end(), [](const auto & a, const auto & b) { return a.value < b.value; });
    metric->GetValue(transform->GetParameters());

    std::size_t offCentre = 0;
    std::size_t bracketed = 0;
    for (const auto & sample : metric->Samples())
    {
      itk::ContinuousIndex<double, 3> index;
      fixed->TransformPhysicalPointToContinuousIndex(sample.point, index);
      bool off = false;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double margin = entry.faceMargin / spacing[d];
        ASSERT_GE(index[d], margin - 1e-9) << entry.mask;
        ASSERT_LE(index[d], fixed->GetLargestPossibleRegion().GetSize()[d] - 1.0 - margin + 1e-9) << entry.mask;
        off = off || std::abs(index[d] - std::round(index[d])) > 1e-6;
      }
      offCentre += off ? 1 : 0;
      ASSERT_NEAR(sample.value, ramp(index), 1e-3) << entry.mask;
      if (entry.spatialObject)
      {
        ASSERT_TRUE(entry.spatialObject->IsInsideInWorldSpace(sample.point)) << entry.mask;
      }
      const auto above = std::lower_bound(pool.begin(), pool.end(), sample.value,
                                          [](const auto & a, double value) { return a.value < value; });
      if (above != pool.begin() && above != pool.end())
      {
        ++bracketed;
        EXPECT_LE(std::prev(above)->valueIndex, sample.valueIndex) << entry.mask << ", value " << sample.value;
        EXPECT_GE(above->valueIndex, sample.valueIndex) << entry.mask << ", value " << sample.value;
      }
    }
    const double fraction = static_cast<double>(offCentre) / 3000.0;
    EXPECT_GE(fraction, entry.leastOffCentre) << entry.mask;
    EXPECT_LE(fraction, entry.mostOffCentre) << entry.mask;
    if (entry.leastOffCentre > 0.0)
    {
      EXPECT_GT(bracketed, 2000u) << entry.mask;
    }
  }
}

// Each subset's tables are built from the transform's weight function alone; they must be exactly what ITK
// finds by mapping the samples: on a domain with ITK's initializer's margin, on one that ends at the outer
// voxel centres (whose last voxels sit on the spline's upper limit), and on one that leaves voxels outside.
TEST_F(StochasticMattesMutualInformationTest, BuildsEachSubsetsTablesAsTheTransformMapsItsPoints)
{
  const auto voxelCentres = [](double fraction)
  {
    auto                                transform = BSplineType::New();
    BSplineType::PhysicalDimensionsType extent;
    const auto                          size = s_Fixed->GetLargestPossibleRegion().GetSize();
    for (unsigned int d = 0; d < 3; ++d)
    {
      extent[d] = fraction * (size[d] - 1) * s_Fixed->GetSpacing()[d];
    }
    transform->SetTransformDomainOrigin(s_Fixed->GetOrigin());
    transform->SetTransformDomainPhysicalDimensions(extent);
    transform->SetTransformDomainDirection(s_Fixed->GetDirection());
    BSplineType::MeshSizeType meshSize;
    meshSize.Fill(5);
    transform->SetTransformDomainMeshSize(meshSize);
    transform->SetIdentity();
    return transform;
  };
  const struct
  {
    const char *         domain;
    BSplineType::Pointer transform;
    bool                 leavesVoxelsOutside;
  } cases[] = { { "the initializer's", MakeTransform(), false },
                { "the voxel centres'", voxelCentres(1.0), false },
                { "the inner half's", voxelCentres(0.5), true } };
  for (const auto & entry : cases)
  {
    auto metric = TableCheckingMetric::New();
    ConnectMetric(*metric, s_Fixed, s_Moving, entry.transform);
    metric->SetNumberOfSpatialSamples(32 * 32 * 32);
    metric->UseAllPixelsOn();
    metric->SetNumberOfSamplesPerEvaluation(8000);
    metric->Initialize();
    metric->GetValue(entry.transform->GetParameters());
    const auto comparison = metric->CompareWithTransformsOwnTables();
    EXPECT_EQ(comparison.differences, 0u) << entry.domain;
    EXPECT_GT(comparison.inside, 1000u) << entry.domain;
    EXPECT_EQ(comparison.outside > 0, entry.leavesVoxelsOutside) << entry.domain;
  }
}

TEST_F(StochasticMattesMutualInformationTest, AveragesToTheDerivativeOfItsWholePool)
{
  const auto                 transform = MakeTransform();
  const auto                 parameters = transform->GetParameters();
  const auto                 pool = MakeMetric<MetricType>(transform);
  MetricType::DerivativeType whole;
  pool->GetDerivative(parameters, whole);

  const auto metric = MakeMetric<StochasticMetricType>(transform);
  metric->SetNumberOfSamplesPerEvaluation(2000);
  metric->Initialize();
  MetricType::DerivativeType sum(whole.Size());
  sum.Fill(0.0);
  MetricType::DerivativeType subset;
  for (int evaluation = 0; evaluation < 40; ++evaluation)
  {
    metric->GetDerivative(parameters, subset);
    ASSERT_EQ(subset.Size(), whole.Size());
    sum += subset;
  }
  // The subsets' mean derivative points where the pool's does; one subset's alone is noisier.
  const double cosine = dot_product(sum, whole) / (sum.two_norm() * whole.two_norm());
  const double single = dot_product(subset, whole) / (subset.two_norm() * whole.two_norm());
  EXPECT_GT(cosine, 0.95);
  EXPECT_GT(cosine, single);
  EXPECT_GT(whole.two_norm(), 0.0);
}
} // namespace
