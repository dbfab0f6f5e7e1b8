/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkSyNDeformableRegistrationMethod_hxx
#define itkSyNDeformableRegistrationMethod_hxx

#include "itkSyNDeformableRegistrationMethod.h"

#include "itkCommand.h"
#include "itkDisplacementFieldFoldingCheck.h"
#include "itkDisplacementFieldTransformParametersAdaptor.h"
#include "itkImageMaskSpatialObject.h"
#include "itkShrinkImageFilter.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace itk
{
template <typename TImage>
SyNDeformableRegistrationMethod<TImage>::SyNDeformableRegistrationMethod()
{
  this->SetMethodName(MethodName);
}

template <typename TImage>
void
SyNDeformableRegistrationMethod<TImage>::SetNumberOfIterations(const IterationsType & iterations)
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
auto
SyNDeformableRegistrationMethod<TImage>::ComputeShrinkFactors() -> ShrinkFactorsType
{
  ShrinkFactorsType factors;
  const ImageType * fixedImage = this->GetFixedImage();
  if (fixedImage == nullptr)
  {
    return factors;
  }
  // Level l (0 the coarsest) aims at voxels of FinestSpacing * 2^(levels - 1 - l) mm; no axis is
  // shrunk below 8 voxels, nor a fine axis more than its size allows.
  for (unsigned int level = 0; level < m_NumberOfLevels; ++level)
  {
    const double target = m_FinestSpacing * std::ldexp(1.0, m_NumberOfLevels - 1 - level);
    factors.push_back(Superclass::ShrinkFactorsForSpacing(fixedImage, target, 8));
  }
  return factors;
}

template <typename TImage>
void
SyNDeformableRegistrationMethod<TImage>::Initialize()
{
  Superclass::Initialize();
  m_LevelRecords.clear();
}

template <typename TImage>
void
SyNDeformableRegistrationMethod<TImage>::GenerateData()
{
  using AdaptorType = DisplacementFieldTransformParametersAdaptor<DisplacementFieldTransformType>;

  ImageType * fixedImage = this->GetFixedImage();
  ImageType * movingImage = this->GetMovingImage();
  if (fixedImage == nullptr || movingImage == nullptr)
  {
    itkExceptionMacro(<< "SyNDeformableRegistrationMethod needs both a fixed and a moving image");
  }

  auto metric = MetricType::New();
  metric->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  // The moving image's gradient is computed where it is needed rather than held as an image of
  // double vectors, 24 bytes a voxel.
  metric->SetUseMovingImageGradientFilter(false);
  metric->SetUseFixedImageGradientFilter(false);
  // The fields' domain, the fixed frame widened: SyN holds the fields' outermost voxels at zero.
  m_FieldDomain = this->WidenedFixedFrame();
  metric->SetVirtualDomainFromImage(m_FieldDomain);
  // With a margin and without a fixed mask, a mask of the fixed image's extent keeps the metric off the
  // margin, where the fixed image is only zero padding.
  const bool extentMask = m_FieldMargin > 0.0 && this->GetFixedImageMask() == nullptr;
  metric->SetFixedImageMask(extentMask ? this->FixedExtentMask().GetPointer() : this->GetFixedImageMask());
  metric->SetMovingImageMask(this->GetMovingImageMask());

  auto registration = SyNRegistrationType::New();
  registration->SetFixedImage(fixedImage);
  registration->SetMovingImage(movingImage);
  registration->SetMetric(metric);
  registration->SetNumberOfLevels(m_NumberOfLevels);
  registration->SetLearningRate(m_LearningRate);
  registration->SetGaussianSmoothingVarianceForTheUpdateField(m_GaussianSmoothingVarianceForTheUpdateField);
  registration->SetGaussianSmoothingVarianceForTheTotalField(m_GaussianSmoothingVarianceForTheTotalField);
  registration->SetConvergenceThreshold(m_ConvergenceThreshold);
  registration->SetConvergenceWindowSize(m_ConvergenceWindowSize);
  registration->SetSmoothingSigmasAreSpecifiedInPhysicalUnits(true);
  // Both images' gradients drive both half-way fields: the metric
  // then improves steadily.
  registration->SetAverageMidPointGradients(true);

  typename SyNRegistrationType::NumberOfIterationsArrayType iterations(m_NumberOfLevels);
  typename SyNRegistrationType::SmoothingSigmasArrayType    sigmas(m_NumberOfLevels);
  m_ShrinkFactors = this->ComputeShrinkFactors();
  const ShrinkFactorsType &                                              factors = m_ShrinkFactors;
  typename SyNRegistrationType::TransformParametersAdaptorsContainerType adaptors =
    registration->GetTransformParametersAdaptorsPerLevel();
  for (unsigned int level = 0; level < m_NumberOfLevels; ++level)
  {
    iterations[level] = m_NumberOfIterations[std::min<std::size_t>(level, m_NumberOfIterations.size() - 1)];
    typename SyNRegistrationType::ShrinkFactorsPerDimensionContainerType levelFactors;
    bool                                                                 shrunk = false;
    double                                                               levelSpacing = 0.0;
    for (unsigned int d = 0; d < ImageDimension; ++d)
    {
      levelFactors[d] = factors[level][d];
      shrunk = shrunk || factors[level][d] > 1;
      levelSpacing = std::max(levelSpacing, factors[level][d] * fixedImage->GetSpacing()[d]);
    }
    registration->SetShrinkFactorsPerDimension(level, levelFactors);
    // A quarter of the level's voxel size: enough against aliasing,
    // little loss of detail.
    sigmas[level] = shrunk ? 0.25 * levelSpacing : 0.0;

    // The fields of each level live on the fixed image's grid
    // shrunk as the level's images are.
    const ImagePointer levelGrid = this->LevelGrid(factors[level]);
    auto               adaptor = AdaptorType::New();
    adaptor->SetRequiredSpacing(levelGrid->GetSpacing());
    adaptor->SetRequiredSize(levelGrid->GetLargestPossibleRegion().GetSize());
    adaptor->SetRequiredDirection(levelGrid->GetDirection());
    adaptor->SetRequiredOrigin(levelGrid->GetOrigin());
    adaptors[level] = adaptor;
  }
  registration->SetTransformParametersAdaptorsPerLevel(adaptors);
  // The result starts as the identity: a zero field on the coarsest
  // level's grid, which the adaptors carry on to the finer grids.
  auto               initialTransform = DisplacementFieldTransformType::New();
  const ImagePointer coarsestGrid = this->LevelGrid(factors.front());
  auto               zeroField = DisplacementFieldType::New();
  zeroField->CopyInformation(coarsestGrid);
  zeroField->SetRegions(coarsestGrid->GetLargestPossibleRegion());
  zeroField->Allocate();
  zeroField->FillBuffer(typename DisplacementFieldType::PixelType(0.0));
  initialTransform->SetDisplacementField(zeroField);
  registration->SetInitialTransform(initialTransform);
  registration->InPlaceOn();
  registration->SetNumberOfIterationsPerLevel(iterations);
  registration->SetSmoothingSigmasPerLevel(sigmas);

  m_LevelRecords.assign(m_NumberOfLevels, LevelRecord());
  m_CurrentLevel = 0;
  m_CurrentIteration = 0;
  const double totalIterations = [&iterations]()
  {
    double sum = 0.0;
    for (unsigned int level = 0; level < iterations.Size(); ++level)
    {
      sum += iterations[level];
    }
    return sum;
  }();
  double iterationsBeforeLevel = 0.0;
  auto   observer = FunctionCommand::New();
  observer->SetCallback(
    [this, &registration, &iterations, &iterationsBeforeLevel, totalIterations](const EventObject &)
    {
      const auto level = static_cast<unsigned int>(registration->GetCurrentLevel());
      if (level != m_CurrentLevel)
      {
        iterationsBeforeLevel = 0.0;
        for (unsigned int previous = 0; previous < level; ++previous)
        {
          iterationsBeforeLevel += iterations[previous];
        }
      }
      m_CurrentLevel = level;
      m_CurrentIteration = static_cast<unsigned int>(registration->GetCurrentIteration());
      m_CurrentMetricValue = registration->GetCurrentMetricValue();
      LevelRecord & record = m_LevelRecords[level];
      record.iterations = m_CurrentIteration;
      record.metricValue = m_CurrentMetricValue;
      record.converged = registration->GetCurrentConvergenceValue() < m_ConvergenceThreshold;
      this->UpdateProgress(static_cast<float>((iterationsBeforeLevel + m_CurrentIteration) / totalIterations));
    });
  registration->AddObserver(IterationEvent(), observer);

  this->UpdateProgress(0.0f);
  try
  {
    // ITK's SyN smooths each field with a Gaussian kernel no wider than the field along that axis. On the
    // coarse levels of an image with few slices the kernel is cut to that width, and ITK's operator warns
    // about it on every iteration: a notice meant for the programmer who chose the width, with nothing in
    // it the user could act on. Warnings are off while the stage runs and as they were afterwards.
    const WarningsOff warningsOff;
    registration->Update();
  }
  catch (const ExceptionObject & error)
  {
    this->UpdateProgress(1.0f);
    std::cerr << error << std::endl;
    throw ExceptionObject(__FILE__, __LINE__,
                          "Error in "
                          "SyNDeformableRegistrationMethod<TImage>::GenerateData()",
                          "Unknown");
  }

  typename DisplacementFieldTransformType::Pointer result = registration->GetModifiableTransform();
  this->CheckFolding(result);
  this->SetTransform(result);
  this->UpdateProgress(1.0f);
}

template <typename TImage>
auto
SyNDeformableRegistrationMethod<TImage>::LevelGrid(const FixedArray<unsigned int, ImageDimension> & factors)
  -> ImagePointer
{
  // The frame that shrinking the fields' domain gives, without its pixels.
  using ShrinkerType = ShrinkImageFilter<ImageType, ImageType>;
  auto shrinker = ShrinkerType::New();
  shrinker->SetInput(m_FieldDomain);
  shrinker->SetShrinkFactors(factors);
  shrinker->UpdateOutputInformation();
  ImagePointer grid = shrinker->GetOutput();
  grid->DisconnectPipeline();
  return grid;
}

template <typename TImage>
auto
SyNDeformableRegistrationMethod<TImage>::WidenedFixedFrame() -> ImagePointer
{
  const ImageType *                    fixedImage = this->GetFixedImage();
  const typename ImageType::RegionType fixedRegion = fixedImage->GetLargestPossibleRegion();
  typename ImageType::IndexType        corner = fixedRegion.GetIndex();
  typename ImageType::SizeType         size = fixedRegion.GetSize();
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    const auto margin = static_cast<IndexValueType>(std::ceil(m_FieldMargin / fixedImage->GetSpacing()[d]));
    corner[d] -= margin;
    size[d] += static_cast<SizeValueType>(2 * margin);
  }
  typename ImageType::PointType origin;
  fixedImage->TransformIndexToPhysicalPoint(corner, origin);
  auto frame = ImageType::New();
  frame->SetSpacing(fixedImage->GetSpacing());
  frame->SetDirection(fixedImage->GetDirection());
  frame->SetOrigin(origin);
  frame->SetRegions(typename ImageType::RegionType(size));
  return frame;
}

template <typename TImage>
auto
SyNDeformableRegistrationMethod<TImage>::FixedExtentMask() -> typename ExtentMaskType::Pointer
{
  // One voxel as large as the fixed image, centred on it: inside it is exactly inside the fixed image.
  using MaskImageType = typename ExtentMaskType::ImageType;
  const ImageType *                       fixedImage = this->GetFixedImage();
  const typename ImageType::SizeType      size = fixedImage->GetLargestPossibleRegion().GetSize();
  ContinuousIndex<double, ImageDimension> centre;
  typename MaskImageType::SpacingType     spacing;
  for (unsigned int d = 0; d < ImageDimension; ++d)
  {
    centre[d] = fixedImage->GetLargestPossibleRegion().GetIndex()[d] + 0.5 * (size[d] - 1.0);
    spacing[d] = size[d] * fixedImage->GetSpacing()[d];
  }
  typename MaskImageType::PointType origin;
  fixedImage->TransformContinuousIndexToPhysicalPoint(centre, origin);
  auto                             image = MaskImageType::New();
  typename MaskImageType::SizeType oneVoxel;
  oneVoxel.Fill(1);
  image->SetRegions(oneVoxel);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->SetDirection(fixedImage->GetDirection());
  image->Allocate();
  image->FillBuffer(1);
  auto mask = ExtentMaskType::New();
  mask->SetImage(image);
  mask->Update();
  return mask;
}

template <typename TImage>
void
SyNDeformableRegistrationMethod<TImage>::CheckFolding(const DisplacementFieldTransformType * transform)
{
  // Sampled on the fixed grid in single precision: the check needs the signs, not the last digits.
  using FieldType = Image<Vector<float, ImageDimension>, ImageDimension>;
  const DisplacementFieldFolding folding =
    CheckDisplacementFieldFolding(SampleDisplacementField<FieldType>(transform, this->GetFixedImage()).GetPointer());
  m_MinimumJacobianDeterminant = folding.minimumJacobianDeterminant;
  m_NumberOfFoldedVoxels = folding.foldedVoxels;
}

template <typename TImage>
void
SyNDeformableRegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "NumberOfLevels: " << m_NumberOfLevels << std::endl;
  os << indent << "NumberOfIterations:";
  for (const auto count : m_NumberOfIterations)
  {
    os << ' ' << count;
  }
  os << std::endl;
  os << indent << "FinestSpacing: " << m_FinestSpacing << std::endl;
  os << indent << "LearningRate: " << m_LearningRate << std::endl;
  os << indent << "GaussianSmoothingVarianceForTheUpdateField: " << m_GaussianSmoothingVarianceForTheUpdateField
     << std::endl;
  os << indent << "GaussianSmoothingVarianceForTheTotalField: " << m_GaussianSmoothingVarianceForTheTotalField
     << std::endl;
  os << indent << "NumberOfHistogramBins: " << m_NumberOfHistogramBins << std::endl;
  os << indent << "ConvergenceThreshold: " << m_ConvergenceThreshold << std::endl;
  os << indent << "ConvergenceWindowSize: " << m_ConvergenceWindowSize << std::endl;
  os << indent << "FieldMargin: " << m_FieldMargin << std::endl;
  const DisplacementFieldTransformType * result = this->GetDisplacementFieldTransform();
  if (result == nullptr)
  {
    os << indent << "DisplacementFieldTransform: (null)" << std::endl;
  }
  else
  {
    os << indent << "DisplacementFieldTransform: " << std::endl;
    result->Print(os, indent.GetNextIndent());
  }
  os << indent << "MinimumJacobianDeterminant: " << m_MinimumJacobianDeterminant << std::endl;
  os << indent << "NumberOfFoldedVoxels: " << m_NumberOfFoldedVoxels << std::endl;
}
} // end namespace itk

#endif // itkSyNDeformableRegistrationMethod_hxx
