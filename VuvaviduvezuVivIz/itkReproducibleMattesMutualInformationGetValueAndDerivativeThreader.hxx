/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx
#define itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx

#include "itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <typeinfo>

namespace itk
{
// Evaluates a Mattes mutual information metric in parallel so that the rounding of the derivative
// sums does not depend on thread timing. BeforeThreadedExecution() picks the fast or the inherited
// path and gives each work unit a zeroed derivative table; ThreadedExecution() then fills joint
// histograms and tables, through ProcessSampledPoints() and AddPoint() where the metric's cache
// applies; AfterThreadedExecution() adds the tables up in index order before the superclass
// derives its results. The flags and Euler terms set up in the first step are only read by the
// work units, so that step must precede the others in each evaluation.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
bool
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::UsesJointPDFDerivatives() const
{
  // Dereferences m_Metric, so it can be called only once BeforeThreadedExecution() has set it. The
  // set-up and the final summing both branch on this answer, so the metric's derivative setting
  // must stay the same between them.
  return m_Metric->GetComputeDerivative() && !m_Metric->HasLocalSupport();
}

// Swaps the multithreader and keeps the replaced one in m_ThreadedMultiThreader. That pointer
// doubles as the mode flag: non-null means serial.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::SetSerialWorkUnits(bool serial)
{
  // Without this return a second call with true would save the serial multithreader over the
  // threaded one, which could then not be restored.
  if (serial == this->GetSerialWorkUnits())
  {
    return;
  }
  if (serial)
  {
    // Saved before the replacement, since afterwards GetMultiThreader() would give the serial one.
    m_ThreadedMultiThreader = this->GetMultiThreader();
    this->SetMultiThreader(SerialMultiThreader::New());
  }
  else
  {
    // Put back first and cleared second: clearing is what makes GetSerialWorkUnits() report false
    // again.
    this->SetMultiThreader(m_ThreadedMultiThreader);
    m_ThreadedMultiThreader = nullptr;
  }
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
bool
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::GetSerialWorkUnits() const
{
  return m_ThreadedMultiThreader.IsNotNull();
}

// Decides for one evaluation whether AddPoint() can take its Jacobian from stored sines and
// cosines, and stores them if so.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::PrepareEulerJacobian()
{
  // Cleared first, so that each early return below leaves AddPoint() on the general Jacobian and
  // no terms of an earlier evaluation are used.
  m_EulerJacobian.Applies = false;
  using MovingTransformType = typename Superclass::MovingTransformType;
  // For any other moving transform type the block is discarded at compile time and Applies stays
  // false.
  if constexpr (std::is_same<MovingTransformType, Transform<double, 3, 3>>::value)
  {
    // Only AddPoint() uses these terms, and only for derivatives.
    if (!m_AddsPointsDirectly || !m_Metric->GetComputeDerivative())
    {
      return;
    }
    const MovingTransformType * transform = m_Metric->GetMovingTransform();
    if (const auto * composite = dynamic_cast<const CompositeTransform<double, 3> *>(transform))
    {
      // A composite of exactly one transform is unwrapped; with none or several the pointer
      // becomes null and the general Jacobian is used.
      transform = composite->GetNumberOfTransforms() == 1 ? composite->GetNthTransformConstPointer(0) : nullptr;
    }
    // The null test must come first, because typeid of a dereferenced null pointer throws.
    // Comparing typeid rather than casting rejects subclasses, which could compute their Jacobian
    // differently.
    if (transform == nullptr || typeid(*transform) != typeid(Euler3DTransform<double>))
    {
      return;
    }
    const auto * euler = static_cast<const Euler3DTransform<double> *>(transform);
    // A snapshot of the angles: the transform's parameters must not change until the work units
    // have ended, or the Jacobian would no longer match the mapped points.
    m_EulerJacobian.Cx = std::cos(euler->GetAngleX());
    m_EulerJacobian.Sx = std::sin(euler->GetAngleX());
    m_EulerJacobian.Cy = std::cos(euler->GetAngleY());
    m_EulerJacobian.Sy = std::sin(euler->GetAngleY());
    m_EulerJacobian.Cz = std::cos(euler->GetAngleZ());
    m_EulerJacobian.Sz = std::sin(euler->GetAngleZ());
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      m_EulerJacobian.Center[axis] = euler->GetCenter()[axis];
    }
    m_EulerJacobian.ComputeZYX = euler->GetComputeZYX();
    m_EulerJacobian.Applies = true;
  }
}

// Fills rows by output axis and columns by parameter: the angles about X, Y and Z, then the three
// translations. The angle columns are the derivatives of the rotated offset from the centre. With
// all angles 0 both branches give the rows (0, pz, -py), (-pz, 0, px) and (py, -px, 0).
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
  TDomainPartitioner, TImageToImageMetric,
  TMattesMetric>::EulerJacobian::Compute(const typename Superclass::VirtualPointType & p,
                                         double (&jacobian)[3][6]) const
{
  // ITK's expressions, with its names for the sines and cosines.
  const double cx = Cx;
  const double sx = Sx;
  const double cy = Cy;
  const double sy = Sy;
  const double cz = Cz;
  const double sz = Sz;
  // The rotation is about the centre, so only the offset from it enters; at the centre itself all
  // angle columns are 0.
  const double px = p[0] - Center[0];
  const double py = p[1] - Center[1];
  const double pz = p[2] - Center[2];
  if (ComputeZYX)
  {
    // Keep the grouping and order of the terms here and below: an algebraically equal form can
    // round differently and break the bit-for-bit match.
    jacobian[0][0] = (cz * sy * cx + sz * sx) * py + (-cz * sy * sx + sz * cx) * pz;
    jacobian[1][0] = (sz * sy * cx - cz * sx) * py + (-sz * sy * sx - cz * cx) * pz;
    jacobian[2][0] = (cy * cx) * py + (-cy * sx) * pz;

    jacobian[0][1] = (-cz * sy) * px + (cz * cy * sx) * py + (cz * cy * cx) * pz;
    jacobian[1][1] = (-sz * sy) * px + (sz * cy * sx) * py + (sz * cy * cx) * pz;
    jacobian[2][1] = (-cy) * px + (-sy * sx) * py + (-sy * cx) * pz;

    jacobian[0][2] = (-sz * cy) * px + (-sz * sy * sx - cz * cx) * py + (-sz * sy * cx + cz * sx) * pz;
    jacobian[1][2] = (cz * cy) * px + (cz * sy * sx - sz * cx) * py + (cz * sy * cx + sz * sx) * pz;
    // The rotation about Z is applied last in both orders and leaves the third coordinate
    // unchanged, hence the 0 here and in the other branch.
    jacobian[2][2] = 0;
  }
  else
  {
    jacobian[0][0] = (-sz * cx * sy) * px + (sz * sx) * py + (sz * cx * cy) * pz;
    jacobian[1][0] = (cz * cx * sy) * px + (-cz * sx) * py + (-cz * cx * cy) * pz;
    jacobian[2][0] = (sx * sy) * px + (cx)*py + (-sx * cy) * pz;

    jacobian[0][1] = (-cz * sy - sz * sx * cy) * px + (cz * cy - sz * sx * sy) * pz;
    jacobian[1][1] = (-sz * sy + cz * sx * cy) * px + (sz * cy + cz * sx * sy) * pz;
    jacobian[2][1] = (-cx * cy) * px + (-cx * sy) * pz;

    jacobian[0][2] = (-sz * cy - cz * sx * sy) * px + (-cz * cx) * py + (-sz * sy + cz * sx * cy) * pz;
    jacobian[1][2] = (cz * cy - sz * sx * sy) * px + (-sz * cx) * py + (cz * sy + sz * sx * cy) * pz;
    jacobian[2][2] = 0;
  }
  // The translation's columns: the identity.
  for (unsigned int row = 0; row < 3; ++row)
  {
    for (unsigned int column = 3; column < 6; ++column)
    {
      // Row 0 has its 1 in column 3, row 1 in column 4, row 2 in column 5.
      jacobian[row][column] = row + 3 == column ? 1.0 : 0.0;
    }
  }
}

// Runs before the work units start. It sets the flags in the order in which they depend on each
// other, then prepares tables, locks and buffers where derivatives go through the joint histogram.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::BeforeThreadedExecution()
{
  // Goes first because the code below reads the shared table's region and initializes the
  // derivative managers again with its own targets.
  Superclass::BeforeThreadedExecution();
  m_Metric = dynamic_cast<TMattesMetric *>(this->m_Associate);
  if (m_Metric == nullptr)
  {
    itkExceptionMacro(<< "The threader's metric is not the metric it was made for");
  }
  // The cache is read by point number, which only the indexed partitioner's subdomains supply.
  m_UsesSampledPointCache =
    std::is_same<TDomainPartitioner, ThreadedIndexedContainerPartitioner>::value && m_Metric->UsesSampledPointCache();
  if (m_UsesSampledPointCache)
  {
    m_Metric->BeginEvaluationFromCache();
  }
  // ITK's ProcessPoint keeps the derivatives of local-support and displacement transforms per point.
  m_AddsPointsDirectly = m_UsesSampledPointCache &&
                         (!m_Metric->GetComputeDerivative() || this->UsesJointPDFDerivatives()) &&
                         m_Metric->GetMovingTransform()->GetTransformCategory() !=
                           TransformBaseTemplateEnums::TransformCategory::DisplacementField &&
                         this->GetCachedNumberOfLocalParameters() <= MaximumNumberOfDirectParameters;
  // Must follow the assignment of m_AddsPointsDirectly, which it reads.
  this->PrepareEulerJacobian();
  // With no derivative, or with local support, no work unit tables are needed and the superclass's
  // set-up stands as it is.
  if (!this->UsesJointPDFDerivatives())
  {
    return;
  }

  const ThreadIdType numberOfWorkUnits = this->GetNumberOfWorkUnitsUsed();
  const auto &       shared = m_Metric->m_JointPDFDerivatives;
  const auto &       region = shared->GetBufferedRegion();
  // Tables of earlier evaluations survive the resize and can be reused; added entries are null and
  // are allocated below.
  m_WorkUnitJointPDFDerivatives.resize(numberOfWorkUnits);
  for (auto & table : m_WorkUnitJointPDFDerivatives)
  {
    // The region changes with the number of parameters or bins. All tables must match the shared
    // one, since they are later summed by flat element index.
    if (table.IsNull() || table->GetBufferedRegion() != region)
    {
      table = JointPDFDerivativesType::New();
      table->SetRegions(region);
      // The argument true zeroes the new buffer, as FillBuffer() does for a reused one.
      table->Allocate(true);
    }
    else
    {
      // Without this the sums of the previous evaluation would be counted again.
      table->FillBuffer(0.0);
    }
  }
  // The array only grows. Mutexes can be neither copied nor moved, so growing replaces the whole
  // array, and the loop below hands out the new addresses.
  if (m_NumberOfWorkUnitLocks < numberOfWorkUnits)
  {
    m_WorkUnitLocks = std::make_unique<std::mutex[]>(numberOfWorkUnits);
    m_NumberOfWorkUnitLocks = numberOfWorkUnits;
  }
  // The same buffer length as ITK's threader gives each work unit.
  const std::size_t bufferLength = std::max<std::size_t>(500, m_Metric->m_NumberOfHistogramBins *
                                                                m_Metric->m_NumberOfHistogramBins / numberOfWorkUnits);
  // The integer division makes the buffer shrink as work units are added, down to 500: 32 bins and
  // 4 work units give 1024 / 4 = 256, raised to 500, while 64 bins give 4096 / 4 = 1024.
  for (ThreadIdType workUnit = 0; workUnit < numberOfWorkUnits; ++workUnit)
  {
    m_Metric->m_ThreaderDerivativeManager[workUnit].Initialize(bufferLength, this->GetCachedNumberOfLocalParameters(),
                                                               &m_WorkUnitLocks[workUnit],
                                                               m_WorkUnitJointPDFDerivatives[workUnit]);
  }
}

// Runs after all work units have ended, so it reads their tables without taking the locks.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                 TMattesMetric>::AfterThreadedExecution()
{
  if (this->UsesJointPDFDerivatives())
  {
    // Each work unit has emptied its buffer into its own table when it ended (the metric's FinalizeThread).
    auto * const      shared = m_Metric->m_JointPDFDerivatives->GetBufferPointer();
    // All tables share one region, so one flat index means the same parameter and bins in each.
    const std::size_t length = m_Metric->m_JointPDFDerivatives->GetBufferedRegion().GetNumberOfPixels();
    // This fixed order gives the repeatable rounding. In double precision (1e16 + 1) + 1 stays
    // 1e16, while (1 + 1) + 1e16 gives 1e16 + 2.
    for (ThreadIdType workUnit = 0; workUnit < this->GetNumberOfWorkUnitsUsed(); ++workUnit)
    {
      const auto * const own = m_WorkUnitJointPDFDerivatives[workUnit]->GetBufferPointer();
      for (std::size_t element = 0; element < length; ++element)
      {
        shared[element] += own[element];
      }
    }
  }
  // Has to come after the summing, because the superclass computes the derivative from the shared
  // table.
  Superclass::AfterThreadedExecution();
}

template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
  TDomainPartitioner, TImageToImageMetric,
  TMattesMetric>::ThreadedExecution(const typename Superclass::DomainType & subdomain, const ThreadIdType threadId)
{
  // A compile-time test, because only this partitioner's subdomain is a pair of point numbers; the
  // branch is not instantiated for others.
  if constexpr (std::is_same<TDomainPartitioner, ThreadedIndexedContainerPartitioner>::value)
  {
    if (m_UsesSampledPointCache)
    {
      // Both ends are inclusive: the last point belongs to this work unit.
      this->ProcessSampledPoints(subdomain[0], subdomain[1], threadId);
      return;
    }
  }
  Superclass::ThreadedExecution(subdomain, threadId);
}

// Walks the range once, mapping points a few steps ahead of their evaluation. Each usable point
// goes either to AddPoint() or to the inherited ProcessPoint(), as decided for the whole
// evaluation.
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

  // Each point is mapped into the moving image PrefetchDistance points before it is evaluated, when its
  // voxels are prefetched, and kept until then. Points whose fixed side is invalid are neither.
  using MovingImagePointType = typename Superclass::MovingImagePointType;
  // A ring of 9 slots holds the current point and the 8 ahead of it. At point 20 (slot 2), point
  // 28 goes into slot 1, which held the finished point 19; with 8 slots it would overwrite point
  // 20 before its use.
  std::array<MovingImagePointType, PrefetchDistance + 1> mappedPoints;
  const auto                                             mapAhead = [&](SizeValueType point)
  {
    // A skipped point leaves an old value in its slot. The main loop tests the same flag before it
    // uses the point, so that value is not read.
    if (fixedPoints[point].IsValid)
    {
      auto & mapped = mappedPoints[point % mappedPoints.size()];
      mapped = m_Metric->MapToMovingSpace(points.ElementAt(point));
      m_Metric->PrefetchMovingNeighbourhood(mapped);
    }
  };
  // Maps the first 8 points, which no earlier step of the main loop has reached. The bound last +
  // 1 covers short ranges: with 3 points only those 3 are mapped.
  for (SizeValueType point = first; point < std::min(first + PrefetchDistance, last + 1); ++point)
  {
    mapAhead(point);
  }
  for (SizeValueType point = first; point <= last; ++point)
  {
    // Maps each remaining point exactly once: for the range 0 to 99, point 0 maps 8, point 91 maps
    // 99, and later steps map nothing.
    if (point + PrefetchDistance <= last)
    {
      mapAhead(point + PrefetchDistance);
    }
    const auto & fixed = fixedPoints[point];
    if (!fixed.IsValid)
    {
      continue;
    }
    const auto &                                 virtualPoint = points.ElementAt(point);
    const MovingImagePointType &                 movingPoint = mappedPoints[point % mappedPoints.size()];
    typename Superclass::MovingImagePixelType    movingValue;
    typename Superclass::MovingImageGradientType movingGradient;
    // A point whose moving side cannot be evaluated adds to neither the histogram nor the count of
    // valid points.
    if (!m_Metric->EvaluateMovingPoint(movingPoint, withMovingGradient, movingValue, movingGradient))
    {
      continue;
    }
    if (m_AddsPointsDirectly)
    {
      this->AddPoint(virtualPoint, fixed.Value, movingValue, movingGradient, threadId);
      // AddPoint() counts the point itself, so the counting below must be passed over.
      continue;
    }
    const auto virtualIndex = virtualImage->TransformPhysicalPointToIndex(virtualPoint);
    // ITK's Mattes metric uses no fixed image gradient; the fast evaluation is not set up where one is asked for.
    const typename Superclass::FixedImageGradientType noFixedGradient{};
    typename Superclass::MeasureType                  pointValue{};
    // ProcessPoint() can still reject the point; only an accepted one is counted and has its
    // derivative stored.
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
  // Reached even when every point was skipped, since the loop leaves points with continue and not
  // with return. It must run before AfterThreadedExecution() reads this work unit's table.
  m_Metric->FinalizeThread(threadId);
}

// Adds one point to its work unit's fixed marginal, joint histogram and derivative table. The
// fixed value falls into a single bin; the moving value is spread over four neighbouring bins by a
// cubic B-spline.
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
void
ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
  TDomainPartitioner, TImageToImageMetric,
  TMattesMetric>::AddPoint(const typename Superclass::VirtualPointType &        virtualPoint,
                           const typename Superclass::FixedImagePixelType &     fixedImageValue,
                           const typename Superclass::MovingImagePixelType &    movingImageValue,
                           const typename Superclass::MovingImageGradientType & movingImageGradient,
                           const ThreadIdType                                   threadId)
{
  using PDFValueType = typename TMattesMetric::PDFValueType;
  TMattesMetric & metric = *m_Metric;

  // ITK's ProcessPoint, step for step, up to where it computes the derivative contributions.
  if (movingImageValue < metric.m_MovingImageTrueMin || movingImageValue > metric.m_MovingImageTrueMax)
  {
    return;
  }
  // The position on the moving axis in units of bins, with a fraction.
  const PDFValueType movingImageParzenWindowTerm =
    movingImageValue / metric.m_MovingImageBinSize - metric.m_MovingImageNormalizedMin;
  auto movingImageParzenWindowIndex = static_cast<OffsetValueType>(movingImageParzenWindowTerm);
  // Limits the index to 2 up to bins - 3, so that the four bins from index - 1 to index + 2 stay
  // inside the histogram. With 32 bins the highest index is 29 and the window is bins 28 to 31.
  if (movingImageParzenWindowIndex < 2)
  {
    movingImageParzenWindowIndex = 2;
  }
  else
  {
    const auto lastIndex = static_cast<OffsetValueType>(metric.m_NumberOfHistogramBins) - 3;
    if (movingImageParzenWindowIndex > lastIndex)
    {
      movingImageParzenWindowIndex = lastIndex;
    }
  }
  const OffsetValueType pdfMovingIndex = movingImageParzenWindowIndex - 1;
  const OffsetValueType fixedImageParzenWindowIndex = metric.ComputeSingleFixedImageParzenWindowIndex(fixedImageValue);
  // The marginal and histogram are picked by threadId, so work units do not write to each other's
  // sums and no lock is needed.
  metric.m_ThreaderFixedImageMarginalPDF[threadId][fixedImageParzenWindowIndex] += 1;
  // The signed distance from the point to the window's first bin. A term of 7.4 gives index 7 and
  // first bin 6, so the argument runs -1.4, -0.4, 0.6, 1.6 over the four bins, all within the
  // spline's support.
  PDFValueType movingImageParzenWindowArg =
    static_cast<PDFValueType>(pdfMovingIndex) - static_cast<PDFValueType>(movingImageParzenWindowTerm);
  // Fixed bins are rows and moving bins columns: with 32 bins, fixed bin 5 and moving bin 6 give
  // element 5 * 32 + 6 = 166.
  auto * pdf = metric.m_ThreaderJointPDF[threadId]->GetBufferPointer() +
               fixedImageParzenWindowIndex * static_cast<OffsetValueType>(metric.m_NumberOfHistogramBins) +
               pdfMovingIndex;

  // ITK computes the same inner products of the Jacobian's columns with the gradient for each of the four
  // bins and buffers each bin's products for a later sum into the work unit's table, in the order of the
  // points: here they are computed once and added to the table at once, in the same order, to the same bits.
  const bool     computeDerivative = metric.GetComputeDerivative();
  const auto     numberOfParameters = this->GetCachedNumberOfLocalParameters();
  // A fixed array on the stack. It is not checked here: m_AddsPointsDirectly is true only when the
  // number of parameters fits.
  PDFValueType   innerProducts[MaximumNumberOfDirectParameters];
  PDFValueType * derivatives = nullptr;
  // The derivative table exists only where derivatives are asked for.
  const OffsetValueType binStride = computeDerivative ? metric.m_JointPDFDerivatives->GetOffsetTable()[1] : 0;
  if (computeDerivative)
  {
    // For each parameter, the rate at which the moving value changes with it: the Jacobian's
    // column times the image gradient. Generic in the Jacobian's type, so that the plain array and
    // ITK's matrix share the same arithmetic.
    const auto addInnerProducts = [&](const auto & jacobian)
    {
      for (typename Superclass::NumberOfParametersType mu = 0; mu < numberOfParameters; ++mu)
      {
        PDFValueType innerProduct = 0.0;
        for (unsigned int dim = 0; dim < TMattesMetric::MovingImageDimension; ++dim)
        {
          innerProduct += jacobian[dim][mu] * movingImageGradient[dim];
        }
        innerProducts[mu] = innerProduct;
      }
    };
    if (m_EulerJacobian.Applies)
    {
      double jacobian[3][6];
      m_EulerJacobian.Compute(virtualPoint, jacobian);
      addInnerProducts(jacobian);
    }
    else
    {
      // The matrices belong to this work unit and are reused from point to point, which avoids
      // allocating at each one.
      auto & perThread = this->m_GetValueAndDerivativePerThreadVariables[threadId];
      metric.GetMovingTransform()->ComputeJacobianWithRespectToParametersCachedTemporaries(
        virtualPoint, perThread.MovingTransformJacobian, perThread.MovingTransformJacobianPositional);
      addInnerProducts(perThread.MovingTransformJacobian);
    }
    // The table runs over parameters fastest, then moving bins, then fixed bins. With 12
    // parameters and 32 bins the strides are 12 and 384, so fixed bin 5 and moving bin 6 start at
    // 5 * 384 + 6 * 12 = 1992. The shared table's offsets apply because the regions are equal.
    derivatives = m_WorkUnitJointPDFDerivatives[threadId]->GetBufferPointer() +
                  fixedImageParzenWindowIndex * metric.m_JointPDFDerivatives->GetOffsetTable()[2] +
                  pdfMovingIndex * binStride;
  }
  using KernelType = typename TMattesMetric::CubicBSplineFunctionType;
  using DerivativeKernelType = typename TMattesMetric::CubicBSplineDerivativeFunctionType;
  // The Evaluate() calls name their class, which bypasses virtual dispatch in this innermost loop.
  for (unsigned int bin = 0; bin < 4; ++bin)
  {
    *(pdf++) +=
      static_cast<PDFValueType>(metric.m_CubicBSplineKernel->KernelType::Evaluate(movingImageParzenWindowArg));
    if (computeDerivative)
    {
      // Uses the same argument as the histogram weight, so it must be evaluated before the
      // argument moves on to the next bin.
      const PDFValueType derivativeKernelValue =
        metric.m_CubicBSplineDerivativeKernel->DerivativeKernelType::Evaluate(movingImageParzenWindowArg);
      for (typename Superclass::NumberOfParametersType mu = 0; mu < numberOfParameters; ++mu)
      {
        derivatives[mu] += innerProducts[mu] * derivativeKernelValue;
      }
      // Steps to the next moving bin of the same fixed bin, in pace with pdf.
      derivatives += binStride;
    }
    movingImageParzenWindowArg += 1.0;
  }
  // Once per point, not per bin. No measure is added here: the value is derived from the
  // histograms after the work units end.
  ++this->m_GetValueAndDerivativePerThreadVariables[threadId].NumberOfValidPoints;
}

// Shows the state left by the last set-up. The metric appears as an address, null before the first
// evaluation, and the tables only by their number.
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
  os << indent << "AddsPointsDirectly: " << m_AddsPointsDirectly << std::endl;
  os << indent << "SerialWorkUnits: " << this->GetSerialWorkUnits() << std::endl;
  os << indent << "EulerJacobianOnce: " << m_EulerJacobian.Applies << std::endl;
}
} // end namespace itk

#endif // itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_hxx
