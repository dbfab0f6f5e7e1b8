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
