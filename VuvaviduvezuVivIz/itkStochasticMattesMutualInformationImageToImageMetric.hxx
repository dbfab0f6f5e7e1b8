/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkStochasticMattesMutualInformationImageToImageMetric_hxx
#define itkStochasticMattesMutualInformationImageToImageMetric_hxx

#include "itkStochasticMattesMutualInformationImageToImageMetric.h"

#include <algorithm>

namespace itk
{
template <typename TFixedImage, typename TMovingImage>
StochasticMattesMutualInformationImageToImageMetric<TFixedImage,
                                                    TMovingImage>::StochasticMattesMutualInformationImageToImageMetric()
  : m_Generator(GeneratorType::New())
{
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
  if (this->m_FixedImageMask &&
      std::none_of(this->m_FixedImageSamples.begin(), this->m_FixedImageSamples.end(), inside))
  {
    itkExceptionMacro(<< "No point of the fixed image lies inside the fixed image mask");
  }
  m_Pool = this->m_FixedImageSamples;
  m_Generator->SetSeed(m_SampleSeed);
  if (this->m_TransformIsBSpline)
  {
    const SizeValueType count = m_NumberOfSamplesPerEvaluation;
    this->m_UseCachingOfBSplineWeights = true;
    this->m_BSplineTransformWeightsArray.SetSize(count, this->m_NumBSplineWeights);
    this->m_BSplineTransformIndicesArray.SetSize(count, this->m_NumBSplineWeights);
    this->m_BSplinePreTransformPointsArray.resize(count);
    this->m_WithinBSplineSupportRegionArray.resize(count);
  }
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::DrawSubset() const
{
  auto *              self = const_cast<Self *>(this);
  const SizeValueType count = m_NumberOfSamplesPerEvaluation;
  if (m_Pool.empty())
  {
    return;
  }
  self->m_FixedImageSamples.resize(count);
  const auto last = static_cast<typename GeneratorType::IntegerType>(m_Pool.size() - 1);
  for (SizeValueType i = 0; i < count; ++i)
  {
    self->m_FixedImageSamples[i] = m_Pool[m_Generator->GetIntegerVariate(last)];
  }
  self->m_NumberOfFixedImageSamples = count;
  if (this->m_UseCachingOfBSplineWeights)
  {
    // Sets the transform's parameters to zero; every evaluation sets them again before it maps a point.
    self->PreComputeTransformValues();
  }
}

template <typename TFixedImage, typename TMovingImage>
auto
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetValue(
  const ParametersType & parameters) const -> MeasureType
{
  this->DrawSubset();
  return Superclass::GetValue(parameters);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetDerivative(
  const ParametersType & parameters, DerivativeType & derivative) const
{
  this->DrawSubset();
  Superclass::GetDerivative(parameters, derivative);
}

template <typename TFixedImage, typename TMovingImage>
void
StochasticMattesMutualInformationImageToImageMetric<TFixedImage, TMovingImage>::GetValueAndDerivative(
  const ParametersType & parameters, MeasureType & value, DerivativeType & derivative) const
{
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
  os << indent << "SampleSeed: " << m_SampleSeed << std::endl;
  os << indent << "Pool: " << m_Pool.size() << " samples" << std::endl;
}
} // end namespace itk

#endif // itkStochasticMattesMutualInformationImageToImageMetric_hxx
