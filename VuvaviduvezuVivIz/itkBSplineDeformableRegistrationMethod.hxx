/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkBSplineDeformableRegistrationMethod_hxx
#define itkBSplineDeformableRegistrationMethod_hxx

#include "itkBSplineDeformableRegistrationMethod.h"

#include "itkBSplineControlPointImageFilter.h"
#include "itkBSplineTransformInitializer.h"
#include "itkBSplineTransformParametersAdaptor.h"
#include "itkCommand.h"
#include "itkComposeImageFilter.h"
#include "itkDisplacementFieldFoldingCheck.h"
#include "itkInvertDisplacementFieldImageFilter.h"
#include "itkShrinkImageFilter.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"
#include "itkWindowConvergenceMonitoringFunction.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace itk
{
// Only the name is set here. The parameters take their defaults from the member initialisers in
// the class.
template <typename TImage>
BSplineDeformableRegistrationMethod<TImage>::BSplineDeformableRegistrationMethod()
{
  this->SetMethodName(MethodName);
}

// An empty list is refused because RegisterLevel() falls back on the last entry, which an empty
// list lacks. The object is marked modified only when the list really differs, so setting the same
// values again does not make the result out of date.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::SetNumberOfIterations(const IterationsType & iterations)
{
  if (iterations.empty())
  {
    itkExceptionMacro(<< "NumberOfIterations needs at least one entry");
  }
  if (iterations != m_NumberOfIterations)
  {
    m_NumberOfIterations = iterations;
    this->Modified();
  }
}

template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::SetNumberOfSpatialSamples(const SamplesType & samples)
{
  if (samples.empty())
  {
    itkExceptionMacro(<< "NumberOfSpatialSamples needs at least one entry");
  }
  if (samples != m_NumberOfSpatialSamples)
  {
    m_NumberOfSpatialSamples = samples;
    this->Modified();
  }
}

// Zero is refused as well as an empty list, since an iteration without points would have nothing
// to measure. One zero anywhere rejects the whole list and leaves the old one in place.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::SetNumberOfSamplesPerIteration(const SamplesType & samples)
{
  if (samples.empty() || std::find(samples.begin(), samples.end(), 0) != samples.end())
  {
    itkExceptionMacro(<< "NumberOfSamplesPerIteration needs at least one entry, and none of zero");
  }
  if (samples != m_NumberOfSamplesPerIteration)
  {
    m_NumberOfSamplesPerIteration = samples;
    this->Modified();
  }
}

template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::ComputeShrinkFactors() -> ShrinkFactorsType
{
  ShrinkFactorsType factors;
  const ImageType * fixedImage = this->GetFixedImage();
  if (fixedImage == nullptr)
  {
    return factors;
  }
  // Level l (0 the coarsest) aims at voxels of ImageSpacing * 2^(levels - 1 - l) mm; no axis is shrunk
  // below 16 voxels.
  for (unsigned int level = 0; level < m_NumberOfLevels; ++level)
  {
    // With three levels and an ImageSpacing of 1 mm the targets are 4, 2 and 1 mm.
    const double target = m_ImageSpacing * std::ldexp(1.0, m_NumberOfLevels - 1 - level);
    factors.push_back(Superclass::ShrinkFactorsForSpacing(fixedImage, target, 16));
  }
  return factors;
}

template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::Initialize()
{
  Superclass::Initialize();
  m_LevelRecords.clear();
}

// One transform object passes through all the levels: it is created on the coarsest, refined in
// place before each later one and updated by RegisterLevel(). After the last level it is sampled
// into a field, and the output, the optional inverse and the folding check all use that one field.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::GenerateData()
{
  ImageType * fixedImage = this->GetFixedImage();
  ImageType * movingImage = this->GetMovingImage();
  if (fixedImage == nullptr || movingImage == nullptr)
  {
    itkExceptionMacro(<< "BSplineDeformableRegistrationMethod needs both a fixed and a moving image");
  }
  m_ShrinkFactors = this->ComputeShrinkFactors();
  // The records get their full size before the loop because RegisterLevel() keeps a reference to
  // its entry while the optimizer runs, and resizing the vector then would leave that reference
  // dangling.
  m_LevelRecords.assign(m_NumberOfLevels, LevelRecord());
  m_CurrentLevel = 0;
  m_CurrentIteration = 0;

  this->UpdateProgress(0.0f);
  typename BSplineTransformType::Pointer transform;
  try
  {
    for (unsigned int level = 0; level < m_NumberOfLevels; ++level)
    {
      // The control-point spacing halves from level to level: 60, 30 and 15 mm with the default of
      // 15 mm and three levels.
      const double spacing = m_GridSpacing * std::ldexp(1.0, m_NumberOfLevels - 1 - level);
      if (level == 0)
      {
        transform = this->InitialTransform(spacing);
      }
      else
      {
        this->RefineTransform(transform, spacing);
      }
      // Both images are shrunk by the factors worked out from the fixed image. They are factors
      // and not sizes in mm, so a moving image with other voxels ends up with a different voxel
      // size on the same level.
      const ImagePointer fixedLevel = this->LevelImage(fixedImage, m_ShrinkFactors[level]);
      const ImagePointer movingLevel = this->LevelImage(movingImage, m_ShrinkFactors[level]);
      this->RegisterLevel(level, fixedLevel, movingLevel, transform);
    }
  }
  catch (const ExceptionObject & error)
  {
    // Only failures of the levels come through here. The details go to the error stream because
    // the new exception has a general message, and m_BSplineTransform still holds what it held
    // before this run.
    this->UpdateProgress(1.0f);
    std::cerr << error << std::endl;
    throw ExceptionObject(__FILE__, __LINE__,
                          "Error in "
                          "BSplineDeformableRegistrationMethod<TImage>::GenerateData()",
                          "Unknown");
  }
  // The spline is kept next to the sampled field, so GetBSplineTransform() and the output describe
  // the same run.
  m_BSplineTransform = transform.GetPointer();
  auto                              result = FieldTransformType::New();
  const typename FieldType::Pointer field = this->SampleField(transform);
  result->SetDisplacementField(field);
  if (m_ComputeInverse)
  {
    result->SetInverseDisplacementField(this->InvertField(field));
  }
  this->CheckFolding(field);
  this->SetTransform(result);
  this->UpdateProgress(1.0f);
}

// Smooths before shrinking, since dropping voxels from an unsmoothed image would alias its fine
// detail into the coarse one.
template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::LevelImage(ImageType *                                      image,
                                                        const FixedArray<unsigned int, ImageDimension> & factors) const
  -> ImagePointer
{
  bool   shrunk = false;
  double levelSpacing = 0.0;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    shrunk = shrunk || factors[d] > 1;
    // The largest shrunk voxel size over the axes sets the smoothing. Voxels of 1 x 1 x 3 mm with
    // factors 2, 2, 1 become 2 x 2 x 3 mm, so the level spacing is 3 mm and sigma is 1.5 mm along
    // every axis.
    levelSpacing = std::max(levelSpacing, factors[d] * image->GetSpacing()[d]);
  }
  if (!shrunk)
  {
    // With nothing to shrink the caller gets the input image itself and not a copy, so the result
    // must not be written to.
    return image;
  }
  using SmootherType = SmoothingRecursiveGaussianImageFilter<ImageType, ImageType>;
  using ShrinkerType = ShrinkImageFilter<ImageType, ImageType>;
  auto smoother = SmootherType::New();
  smoother->SetInput(image);
  // Half the level's voxel size: enough against aliasing, little loss of detail.
  smoother->SetSigma(0.5 * levelSpacing);
  auto shrinker = ShrinkerType::New();
  shrinker->SetInput(smoother->GetOutput());
  shrinker->SetShrinkFactors(factors);
  shrinker->Update();
  ImagePointer level = shrinker->GetOutput();
  // Cut loose from the shrinker, the image can outlive the filters of this method and is not
  // recomputed by a later update.
  level->DisconnectPipeline();
  return level;
}

template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::MeshSizeFor(
  const typename BSplineTransformType::PhysicalDimensionsType & extent, double spacing) ->
  typename BSplineTransformType::MeshSizeType
{
  // At least one cell, and cells no wider than the spacing asked for.
  typename BSplineTransformType::MeshSizeType meshSize;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // Rounding up keeps the cells within the spacing: 200 mm at 60 mm gives 4 cells of 50 mm. An
    // axis with a single voxel has an extent of zero, which would give no cell, so the lower bound
    // of one applies.
    meshSize[d] = std::max<SizeValueType>(1, static_cast<SizeValueType>(std::ceil(extent[d] / spacing)));
  }
  return meshSize;
}

// Sets up the coarsest spline. The regular case places the domain by hand, because SampleField()
// can use the fast evaluator only on a domain that runs from voxel centre to voxel centre.
template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::InitialTransform(double spacing) -> typename BSplineTransformType::Pointer
{
  using InitializerType = BSplineTransformInitializer<BSplineTransformType, ImageType>;
  const ImageType *                                     fixedImage = this->GetFixedImage();
  const typename ImageType::RegionType                  region = fixedImage->GetLargestPossibleRegion();
  const typename ImageType::SizeType                    size = region.GetSize();
  typename BSplineTransformType::PhysicalDimensionsType extent;
  bool                                                  everyAxisSpans = true;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // The extent is measured between voxel centres, hence one less than the size: 181 voxels of 1
    // mm span 180 mm. An axis with one voxel has no such span and sends the whole image to the
    // initializer below.
    extent[d] = (size[d] - 1) * fixedImage->GetSpacing()[d];
    everyAxisSpans = everyAxisSpans && size[d] > 1;
  }
  // The mesh is sized before the extent is widened. A 180 mm extent at 60 mm gives exactly 3
  // cells, whereas the widened 180.000002 mm would round up to 4.
  const typename BSplineTransformType::MeshSizeType meshSize = MeshSizeFor(extent, spacing);
  auto                                              transform = BSplineTransformType::New();
  if (everyAxisSpans)
  {
    // Widened by a millionth of a voxel on every side: on an oblique grid the rounding of the transform's
    // own mapping would otherwise put the outermost voxel centres just outside its support.
    ContinuousIndex<double, ImageDimension> corner;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      // The origin moves back by one margin and the extent grows by two, so the domain reaches
      // equally far past the first and the last centre. The corner goes through the image's index
      // mapping, which applies the direction, so the shift follows the axes of an oblique grid
      // too.
      corner[d] = region.GetIndex()[d] - DomainMargin;
      extent[d] += 2.0 * DomainMargin * fixedImage->GetSpacing()[d];
    }
    typename ImageType::PointType origin;
    fixedImage->TransformContinuousIndexToPhysicalPoint(corner, origin);
    transform->SetTransformDomainOrigin(origin);
    transform->SetTransformDomainPhysicalDimensions(extent);
    transform->SetTransformDomainDirection(fixedImage->GetDirection());
    transform->SetTransformDomainMeshSize(meshSize);
  }
  else
  {
    auto initializer = InitializerType::New();
    initializer->SetTransform(transform);
    initializer->SetImage(fixedImage);
    initializer->SetTransformDomainMeshSize(meshSize);
    initializer->InitializeTransform();
  }
  // All coefficients become zero, so the first level starts from no displacement.
  transform->SetIdentity();
  return transform;
}

// Decides whether SampleField() may use the grid evaluator. Direction, starting index, origin and
// extent must all agree; one mismatch on any axis is enough to refuse.
template <typename TImage>
bool
BSplineDeformableRegistrationMethod<TImage>::DomainSpansVoxelCentres(const BSplineTransformType * transform,
                                                                     const ImageType *            image)
{
  const typename ImageType::RegionType region = image->GetLargestPossibleRegion();
  typename ImageType::PointType        firstCentre;
  image->TransformIndexToPhysicalPoint(region.GetIndex(), firstCentre);
  const auto   origin = transform->GetTransformDomainOrigin();
  const auto   extent = transform->GetTransformDomainPhysicalDimensions();
  const auto & spacing = image->GetSpacing();
  // The field's grid starts at index zero of the image's grid (BSplineControlPointImageFilter's output).
  bool spans = transform->GetTransformDomainDirection() == image->GetDirection();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // The tolerance is a hundred-thousandth of a voxel. It absorbs the millionth by which
    // InitialTransform() shifts the origin and the two millionths it adds to the extent, but not a
    // domain reaching to the voxels' outer faces, whose extent is a whole voxel longer.
    const double tolerance = 10.0 * DomainMargin * spacing[d];
    spans = spans && region.GetIndex()[d] == 0 && region.GetSize()[d] > 1 &&
            std::abs(origin[d] - firstCentre[d]) <= tolerance &&
            std::abs(extent[d] - (region.GetSize()[d] - 1) * spacing[d]) <= tolerance;
  }
  return spans;
}

template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::SampleField(const BSplineTransformType * transform) ->
  typename FieldType::Pointer
{
  const ImageType * fixedImage = this->GetFixedImage();
  if (!DomainSpansVoxelCentres(transform, fixedImage))
  {
    // The slower path maps voxel by voxel through the transform, so it does not depend on how the
    // domain lies on the grid.
    return SampleDisplacementField<FieldType>(transform, fixedImage);
  }
  // The control points as one image of vectors: the three coefficient images side by side, in the field's
  // precision, in which the filter also sums.
  using CoefficientImageType = typename BSplineTransformType::ImageType;
  using LatticeType = FieldType;
  auto         composer = ComposeImageFilter<CoefficientImageType, LatticeType>::New();
  const auto & coefficients = transform->GetCoefficientImages();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    // Coefficient image d holds displacement component d, so the input order sets the order of the
    // vector's components.
    composer->SetInput(d, coefficients[d]);
  }
  using EvaluatorType = BSplineControlPointImageFilter<LatticeType, FieldType>;
  auto evaluator = EvaluatorType::New();
  evaluator->SetInput(composer->GetOutput());
  evaluator->SetSplineOrder(BSplineTransformType::SplineOrder);
  // The evaluator is told only the output grid and stretches the control points over it from first
  // to last centre. It never sees the transform's own domain, which is why the check above has to
  // come first.
  evaluator->SetOrigin(fixedImage->GetOrigin());
  evaluator->SetSpacing(fixedImage->GetSpacing());
  evaluator->SetDirection(fixedImage->GetDirection());
  evaluator->SetSize(fixedImage->GetLargestPossibleRegion().GetSize());
  evaluator->Update();
  typename FieldType::Pointer field = evaluator->GetOutput();
  field->DisconnectPipeline();
  return field;
}

// Changes the transform in place. Origin, extent and direction are handed back unchanged and only
// the mesh differs, so the spline goes on covering the same part of space. The parameter count
// changes with the mesh, so parameters read before this call no longer fit.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::RefineTransform(BSplineTransformType * transform, double spacing) const
{
  using AdaptorType = BSplineTransformParametersAdaptor<BSplineTransformType>;
  const auto dimensions = transform->GetTransformDomainPhysicalDimensions();
  const auto meshSize = MeshSizeFor(dimensions, spacing);
  auto       adaptor = AdaptorType::New();
  adaptor->SetTransform(transform);
  adaptor->SetRequiredTransformDomainOrigin(transform->GetTransformDomainOrigin());
  adaptor->SetRequiredTransformDomainPhysicalDimensions(dimensions);
  adaptor->SetRequiredTransformDomainDirection(transform->GetTransformDomainDirection());
  adaptor->SetRequiredTransformDomainMeshSize(meshSize);
  adaptor->AdaptTransformParameters();
}

// Optimizes the transform on one pair of level images. The optimizer's iteration event drives the
// run: its observer sets the next learning rate, tests for convergence and reports progress.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::RegisterLevel(unsigned int level, ImageType * fixedImage,
                                                           ImageType * movingImage, BSplineTransformType * transform)
{
  // Past the end of a list its last entry is used: with 50, 300, 500 a fourth level also runs 500
  // iterations, and the single pool size of 200000 serves every level. The list must not be empty,
  // which the setters ensure.
  const auto entry = [](const auto & values, unsigned int index)
  { return values[std::min<std::size_t>(index, values.size() - 1)]; };
  const unsigned int maximumIterations = entry(m_NumberOfIterations, level);

  auto metric = MetricType::New();
  metric->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  metric->SetNumberOfSpatialSamples(entry(m_NumberOfSpatialSamples, level));
  metric->SetNumberOfSamplesPerEvaluation(entry(m_NumberOfSamplesPerIteration, level));
  metric->UseContinuousSamplesOn();
  metric->SetFaceMargin(m_FaceMargin);
  // Adding the level gives each level its own random sequence while keeping runs repeatable: seed
  // 121212 becomes 121214 on the third level.
  metric->ReinitializeSeed(m_Seed + static_cast<int>(level));
  metric->SetSampleSeed(static_cast<unsigned int>(m_Seed) + level);
  // The derivative from each point's 64 control points, without the table of the joint histogram's
  // derivative by every parameter.
  metric->SetUseExplicitPDFDerivatives(false);
  // Central differences where the moving image's gradient is needed, rather than a gradient image of
  // double vectors, 24 bytes a voxel.
  metric->SetComputeGradient(false);
  metric->SetFixedImageMask(this->GetFixedImageMask());
  metric->SetMovingImageMask(this->GetMovingImageMask());

  auto optimizer = OptimizerType::New();
  optimizer->SetNumberOfIterations(maximumIterations);
  // The first iteration only measures the gradient; from then on each step's learning rate is set from
  // the latest gradient (see the class notes).
  optimizer->SetLearningRate(0.0);
  // Steps in mm of the level's voxel size as aimed at, ImageSpacing doubled on each coarser level: the same
  // on images of coarse or fine voxels.
  const double firstStep = m_FirstStep * m_ImageSpacing * std::ldexp(1.0, m_NumberOfLevels - 1 - level);
  using MonitorType = Function::WindowConvergenceMonitoringFunction<double>;
  // Each level has its own monitor, so the metric values of a coarser level never enter the slope
  // of a finer one.
  auto monitor = MonitorType::New();
  monitor->SetWindowSize(m_ConvergenceWindowSize);
  bool converged = false;

  auto registration = ImageRegistrationType::New();
  registration->SetFixedImage(fixedImage);
  registration->SetMovingImage(movingImage);
  // The region comes from the level's image, because a shrunk image has fewer voxels than the full
  // fixed image.
  registration->SetFixedImageRegion(fixedImage->GetBufferedRegion());
  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInterpolator(InterpolatorType::New());
  registration->SetTransform(transform);
  registration->SetInitialTransformParameters(transform->GetParameters());

  double iterationsBefore = 0.0;
  double totalIterations = 0.0;
  // Progress is weighted by the iteration limits. With 50, 300 and 500 the total is 850, so
  // iteration 100 of the second level reports 150 / 850, about 0.18. A level that converges early
  // makes the progress jump when the next one starts.
  for (unsigned int other = 0; other < m_NumberOfLevels; ++other)
  {
    const double count = entry(m_NumberOfIterations, other);
    iterationsBefore += other < level ? count : 0.0;
    totalIterations += count;
  }
  m_CurrentLevel = level;
  m_CurrentIteration = 0;
  LevelRecord & record = m_LevelRecords[level];
  // The callback captures the optimizer by reference. A captured smart pointer would have the
  // optimizer own a command that owns the optimizer, and neither would be freed. The references
  // are to locals, so this observer is meant for this call only.
  auto          observer = FunctionCommand::New();
  // After every iteration: the next step's learning rate, the convergence test, the records and the progress.
  observer->SetCallback(
    [this, &optimizer, &monitor, &converged, &record, firstStep, iterationsBefore, totalIterations](const EventObject &)
    {
      // This is the largest absolute component over all control points and axes, so it belongs to
      // the control point coordinate that would move most.
      const double largest = optimizer->GetGradient().inf_norm();
      // The event comes before the optimizer raises its counter, so adding one gives the number of
      // iterations done. At k = 50 the defaults give (51 / 101)^0.602, about 0.66, so a first step
      // of 1.2 mm has shrunk to about 0.8 mm.
      const double k = optimizer->GetCurrentIteration() + 1.0;
      const double step =
        firstStep * std::pow((m_StepDecayOffset + 1.0) / (m_StepDecayOffset + k + 1.0), m_StepDecayPower);
      // Dividing by the largest component turns a length into a rate: 0.8 mm over a component of
      // 0.02 gives 40. A gradient of zero gets a rate of zero instead of a division by zero.
      optimizer->SetLearningRate(largest > 0.0 ? step / largest : 0.0);
      m_CurrentIteration = optimizer->GetCurrentIteration() + 1;
      m_CurrentMetricValue = optimizer->GetValue();
      record.iterations = m_CurrentIteration;
      // The optimizer evaluates the metric and then steps, so this value belongs to the parameters
      // from before the step just taken.
      record.metricValue = m_CurrentMetricValue;
      monitor->AddEnergyValue(m_CurrentMetricValue);
      // The test waits until a full window of values exists. With the default window of 200, a
      // level limited to 50 iterations therefore always runs to its limit.
      if (k >= m_ConvergenceWindowSize && monitor->GetConvergenceValue() < m_ConvergenceThreshold)
      {
        converged = true;
        optimizer->StopOptimization();
      }
      // The cap at 0.999 leaves 1.0 to GenerateData(), which still has to sample the field and
      // check it after the last iteration.
      this->UpdateProgress(
        static_cast<float>(std::min(0.999, (iterationsBefore + m_CurrentIteration) / totalIterations)));
    });
  optimizer->AddObserver(IterationEvent(), observer);
  registration->Update();
  record.converged = converged;
  // The final position is written back explicitly, because the next level refines this same object
  // and GenerateData() samples it after the last one.
  transform->SetParameters(registration->GetLastTransformParameters());
}

// Finds the inverse by iteration. The limit of 200 rounds can end the search before the error
// tolerances are met, so they are stopping rules and no promise of accuracy.
template <typename TImage>
auto
BSplineDeformableRegistrationMethod<TImage>::InvertField(const FieldType * field) const -> typename FieldType::Pointer
{
  using InverterType = InvertDisplacementFieldImageFilter<FieldType>;
  auto inverter = InverterType::New();
  inverter->SetInput(field);
  inverter->SetMaximumNumberOfIterations(200);
  inverter->SetMeanErrorToleranceThreshold(1e-4);
  inverter->SetMaxErrorToleranceThreshold(0.01);
  // The mapping is not held still at the grid's faces: the head may reach them.
  inverter->SetEnforceBoundaryCondition(false);
  inverter->Update();
  typename FieldType::Pointer inverse = inverter->GetOutput();
  inverse->DisconnectPipeline();
  return inverse;
}

// The figures are measured on the sampled field, the mapping that the output applies, and not on
// the spline behind it.
template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::CheckFolding(const FieldType * field)
{
  const DisplacementFieldFolding folding = CheckDisplacementFieldFolding(field);
  m_MinimumJacobianDeterminant = folding.minimumJacobianDeterminant;
  m_NumberOfFoldedVoxels = folding.foldedVoxels;
}

template <typename TImage>
void
BSplineDeformableRegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "NumberOfLevels: " << m_NumberOfLevels << std::endl;
  os << indent << "GridSpacing: " << m_GridSpacing << std::endl;
  os << indent << "ImageSpacing: " << m_ImageSpacing << std::endl;
  os << indent << "NumberOfIterations:";
  for (const auto count : m_NumberOfIterations)
  {
    os << ' ' << count;
  }
  os << std::endl;
  os << indent << "NumberOfSpatialSamples:";
  for (const auto count : m_NumberOfSpatialSamples)
  {
    os << ' ' << count;
  }
  os << std::endl;
  os << indent << "FaceMargin: " << m_FaceMargin << std::endl;
  os << indent << "NumberOfHistogramBins: " << m_NumberOfHistogramBins << std::endl;
  os << indent << "NumberOfSamplesPerIteration:";
  for (const auto count : m_NumberOfSamplesPerIteration)
  {
    os << ' ' << count;
  }
  os << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
  os << indent << "FirstStep: " << m_FirstStep << std::endl;
  os << indent << "StepDecayOffset: " << m_StepDecayOffset << std::endl;
  os << indent << "StepDecayPower: " << m_StepDecayPower << std::endl;
  os << indent << "ConvergenceThreshold: " << m_ConvergenceThreshold << std::endl;
  os << indent << "ConvergenceWindowSize: " << m_ConvergenceWindowSize << std::endl;
  os << indent << "ComputeInverse: " << (m_ComputeInverse ? "On" : "Off") << std::endl;
  // These last two are results, not settings. Before the first run they show their initial values,
  // 1 and 0.
  os << indent << "MinimumJacobianDeterminant: " << m_MinimumJacobianDeterminant << std::endl;
  os << indent << "NumberOfFoldedVoxels: " << m_NumberOfFoldedVoxels << std::endl;
}
} // end namespace itk

#endif // itkBSplineDeformableRegistrationMethod_hxx
