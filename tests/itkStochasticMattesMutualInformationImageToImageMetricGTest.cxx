/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkStochasticMattesMutualInformationImageToImageMetric.h"

#include "regtoolTestSupport.h"

#include "itkBSplineTransform.h"
#include "itkBSplineTransformInitializer.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMultiThreaderBase.h"
#include "itkTranslationTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using StochasticMetricType = itk::StochasticMattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using MetricType = itk::MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
using BSplineType = itk::BSplineTransform<double, 3, 3>;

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
    metric->SetFixedImage(s_Fixed);
    metric->SetMovingImage(s_Moving);
    metric->SetFixedImageRegion(s_Fixed->GetLargestPossibleRegion());
    metric->SetTransform(transform);
    metric->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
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
  const auto          transform = MakeTransform();
  const auto          parameters = transform->GetParameters();
  std::vector<double> values[2];
  for (auto & run : values)
  {
    const auto metric = MakeMetric<StochasticMetricType>(transform);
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
  EXPECT_EQ(values[0], values[1]);
  for (std::size_t n = 1; n < values[0].size(); ++n)
  {
    EXPECT_NE(values[0][n], values[0][n - 1]) << "evaluation " << n << " saw the same points as the one before";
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
    metric->SetFixedImage(s_Fixed);
    metric->SetMovingImage(s_Moving);
    metric->SetFixedImageRegion(s_Fixed->GetLargestPossibleRegion());
    metric->SetTransform(entry.transform);
    metric->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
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
