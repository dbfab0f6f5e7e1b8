/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx
#define itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx

#include "itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader.h"

#include <algorithm>
#include <type_traits>

namespace itk
{
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
bool
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::UsesJointPDFDerivatives() const
{
  return m_Metric->GetComputeDerivative() && !m_Metric->HasLocalSupport();
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::BeforeThreadedExecution()
{
  Superclass::BeforeThreadedExecution();
  m_Metric = dynamic_cast<TMattesMetric *>(this->m_Associate);
  if (m_Metric == nullptr)
  {
    itkExceptionMacro(<< "The threader's metric is not the metric it was made for");
  }
  m_UsesSampledPointCache =
    std::is_same<TDomainPartitioner, ThreadedIndexedContainerPartitioner>::value && m_Metric->UsesSampledPointCache();
  if (m_UsesSampledPointCache)
  {
    m_Metric->CountEvaluationFromCache();
  }
  if (!this->UsesJointPDFDerivatives())
  {
    return;
  }

  const ThreadIdType numberOfWorkUnits = this->GetNumberOfWorkUnitsUsed();
  const auto &       shared = m_Metric->m_JointPDFDerivatives;
  const auto &       region = shared->GetBufferedRegion();
  m_WorkUnitJointPDFDerivatives.resize(numberOfWorkUnits);
  for (auto & table : m_WorkUnitJointPDFDerivatives)
  {
    if (table.IsNull() || table->GetBufferedRegion() != region)
    {
      table = JointPDFDerivativesType::New();
      table->SetRegions(region);
      table->Allocate(true);
    }
    else
    {
      table->FillBuffer(0.0);
    }
  }
  if (m_NumberOfWorkUnitLocks < numberOfWorkUnits)
  {
    m_WorkUnitLocks = std::make_unique<std::mutex[]>(numberOfWorkUnits);
    m_NumberOfWorkUnitLocks = numberOfWorkUnits;
  }
  // The same buffer length as ITK's threader gives each work unit.
  const std::size_t bufferLength = std::max<std::size_t>(500, m_Metric->m_NumberOfHistogramBins *
                                                                m_Metric->m_NumberOfHistogramBins / numberOfWorkUnits);
  for (ThreadIdType workUnit = 0; workUnit < numberOfWorkUnits; ++workUnit)
  {
    m_Metric->m_ThreaderDerivativeManager[workUnit].Initialize(bufferLength, this->GetCachedNumberOfLocalParameters(),
                                                               &m_WorkUnitLocks[workUnit],
                                                               m_WorkUnitJointPDFDerivatives[workUnit]);
  }
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::AfterThreadedExecution()
{
  if (this->UsesJointPDFDerivatives())
  {
    // Each work unit has emptied its buffer into its own table when it ended (the metric's FinalizeThread).
    auto * const      shared = m_Metric->m_JointPDFDerivatives->GetBufferPointer();
    const std::size_t length = m_Metric->m_JointPDFDerivatives->GetBufferedRegion().GetNumberOfPixels();
    for (ThreadIdType workUnit = 0; workUnit < this->GetNumberOfWorkUnitsUsed(); ++workUnit)
    {
      const auto * const own = m_WorkUnitJointPDFDerivatives[workUnit]->GetBufferPointer();
      for (std::size_t element = 0; element < length; ++element)
      {
        shared[element] += own[element];
      }
    }
  }
  Superclass::AfterThreadedExecution();
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
  TDomainPartitioner, TImageToImageMetric,
  TMattesMetric>::ThreadedExecution(const typename Superclass::DomainType & subdomain, const ThreadIdType threadId)
{
  if constexpr (std::is_same<TDomainPartitioner, ThreadedIndexedContainerPartitioner>::value)
  {
    if (m_UsesSampledPointCache)
    {
      this->ProcessSampledPoints(subdomain[0], subdomain[1], threadId);
      return;
    }
  }
  Superclass::ThreadedExecution(subdomain, threadId);
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
  TDomainPartitioner, TImageToImageMetric, TMattesMetric>::ProcessSampledPoints(SizeValueType first, SizeValueType last,
                                                                                ThreadIdType threadId)
{
  const auto &       points = *m_Metric->GetVirtualSampledPointSet()->GetPoints();
  const auto &       fixedPoints = m_Metric->GetSampledFixedPoints();
  const auto * const virtualImage = m_Metric->GetVirtualImage();
  const bool         computeDerivative = m_Metric->GetComputeDerivative();
  const bool         withMovingGradient = computeDerivative && m_Metric->GetGradientSourceIncludesMoving();
  auto &             workUnit = this->m_GetValueAndDerivativePerThreadVariables[threadId];

  // Points whose fixed side is invalid read no moving voxel.
  const auto prefetch = [&](SizeValueType point)
  {
    if (fixedPoints[point].IsValid)
    {
      m_Metric->PrefetchMovingNeighbourhood(points.ElementAt(point));
    }
  };
  for (SizeValueType point = first; point < std::min(first + PrefetchDistance, last + 1); ++point)
  {
    prefetch(point);
  }
  for (SizeValueType point = first; point <= last; ++point)
  {
    if (point + PrefetchDistance <= last)
    {
      prefetch(point + PrefetchDistance);
    }
    const auto & fixed = fixedPoints[point];
    if (!fixed.IsValid)
    {
      continue;
    }
    const auto &                                 virtualPoint = points.ElementAt(point);
    typename Superclass::MovingImagePointType    movingPoint;
    typename Superclass::MovingImagePixelType    movingValue;
    typename Superclass::MovingImageGradientType movingGradient;
    if (!m_Metric->EvaluateMovingPoint(virtualPoint, withMovingGradient, movingPoint, movingValue, movingGradient))
    {
      continue;
    }
    const auto virtualIndex = virtualImage->TransformPhysicalPointToIndex(virtualPoint);
    // ITK's Mattes metric uses no fixed image gradient; the fast evaluation is not set up where one is asked for.
    const typename Superclass::FixedImageGradientType noFixedGradient{};
    typename Superclass::MeasureType                  pointValue{};
    if (this->ProcessPoint(virtualIndex, virtualPoint, fixed.Point, fixed.Value, noFixedGradient, movingPoint,
                           movingValue, movingGradient, pointValue, workUnit.LocalDerivatives, threadId))
    {
      ++workUnit.NumberOfValidPoints;
      workUnit.Measure += pointValue;
      if (computeDerivative)
      {
        this->StorePointDerivativeResult(virtualIndex, threadId);
      }
    }
  }
  m_Metric->FinalizeThread(threadId);
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::PrintSelf(std::ostream & os,
                                                                                           Indent         indent) const
{
  Superclass::PrintSelf(os, indent);
  os << indent << "Metric: " << m_Metric << std::endl;
  os << indent << "WorkUnitJointPDFDerivatives: " << m_WorkUnitJointPDFDerivatives.size() << " tables" << std::endl;
  os << indent << "NumberOfWorkUnitLocks: " << m_NumberOfWorkUnitLocks << std::endl;
  os << indent << "UsesSampledPointCache: " << m_UsesSampledPointCache << std::endl;
}
} // end namespace itk

#endif // itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx
