/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_h
#define itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_h

#include "itkCompositeTransform.h"
#include "itkEuler3DTransform.h"
#include "itkMattesMutualInformationImageToImageMetricv4GetValueAndDerivativeThreader.h"
#include "itkSerialMultiThreader.h"

#include <memory>
#include <mutex>
#include <vector>

namespace itk
{
/** \class ReproducibleMattesMutualInformationGetValueAndDerivativeThreader
 * \brief ITK's Mattes mutual information threader, with each work unit's joint histogram derivatives kept
 * apart and added up in the order of the work units.
 *
 * ITK's threader has every work unit add its derivative buffer into one shared table whenever it takes
 * the table's lock, so that the order of the sums, and with it the rounding, changes from run to run.
 * Here each work unit adds into a table of its own, under a lock of its own, and the tables are added
 * into the shared one after the work units end, first to last: with the same points and the same number
 * of work units every run gives the same bits. The points, the histograms and every formula are ITK's.
 * Transforms of local support, whose derivatives ITK keeps per point, are left to ITK's threader.
 *
 * The tables cost memory and serial time: ITK makes four work units a thread, each table holds a value per
 * parameter and joint histogram bin, and every evaluation zeroes and adds them up in one thread. For an
 * affine transform and 32 bins that is 96 KiB a work unit (0.8 MB at 2 threads, 5.6 MB at 15); a transform
 * of global support with thousands of parameters would need a table per work unit of its size.
 *
 * TMattesMetric, a subclass of ITK's Mattes metric, must grant this class access to the metric's protected
 * members; ITK's threader works on it as on ITK's metric.
 *
 * \ingroup RegistrationFramework
 */
template <typename TDomainPartitioner, typename TImageToImageMetric, typename TMattesMetric>
class ITK_TEMPLATE_EXPORT ReproducibleMattesMutualInformationGetValueAndDerivativeThreader
  : public MattesMutualInformationImageToImageMetricv4GetValueAndDerivativeThreader<
      TDomainPartitioner, TImageToImageMetric, typename TMattesMetric::Superclass>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ReproducibleMattesMutualInformationGetValueAndDerivativeThreader);

  /** Standard class type aliases. */
  using Self = ReproducibleMattesMutualInformationGetValueAndDerivativeThreader;
  using Superclass =
    MattesMutualInformationImageToImageMetricv4GetValueAndDerivativeThreader<TDomainPartitioner, TImageToImageMetric,
                                                                             typename TMattesMetric::Superclass>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Run-time type information. */
  itkTypeMacro(ReproducibleMattesMutualInformationGetValueAndDerivativeThreader,
               MattesMutualInformationImageToImageMetricv4GetValueAndDerivativeThreader);

  /** Creation through the object factory. */
  itkNewMacro(Self);

  using JointPDFDerivativesType = typename Superclass::JointPDFDerivativesType;
  using JointPDFDerivativesPointer = typename JointPDFDerivativesType::Pointer;

  /** Run the work units one after the other on the calling thread (SerialMultiThreader, On) or on ITK's threads
   * (Off, the default). The work units, and so the results, are the same either way. */
  void
  SetSerialWorkUnits(bool serial);
  bool
  GetSerialWorkUnits() const;

protected:
  ReproducibleMattesMutualInformationGetValueAndDerivativeThreader() = default;
  ~ReproducibleMattesMutualInformationGetValueAndDerivativeThreader() override = default;

  /** ITK's set-up, then each work unit's derivative buffer pointed at a table and a lock of its own. */
  void
  BeforeThreadedExecution() override;

  /** The work units' tables added into the shared one, first to last, then ITK's results. */
  void
  AfterThreadedExecution() override;

  /** A work unit's points: through the metric's cached fixed values and fast moving evaluation where the metric
   * offers them, otherwise ITK's. */
  void
  ThreadedExecution(const typename Superclass::DomainType & subdomain, const ThreadIdType threadId) override;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** Whether the derivatives go through the joint histogram's derivative table. */
  bool
  UsesJointPDFDerivatives() const;

  /** ITK's ThreadedExecution and ProcessVirtualPoint over the sample points first to last, with the fixed side
   * taken from the metric's cache and the moving side from its fast evaluation. */
  void
  ProcessSampledPoints(SizeValueType first, SizeValueType last, ThreadIdType threadId);

  /** ITK's ProcessPoint for a point whose fixed and moving values and moving gradient are known, for a
   * transform whose derivatives go through the joint histogram's derivative table (or no derivative): the same
   * sums in the same order, with the derivative contributions added into the work unit's table directly. */
  void
  AddPoint(const typename Superclass::VirtualPointType &        virtualPoint,
           const typename Superclass::FixedImagePixelType &     fixedImageValue,
           const typename Superclass::MovingImagePixelType &    movingImageValue,
           const typename Superclass::MovingImageGradientType & movingImageGradient, ThreadIdType threadId);

  /** How many points ahead the moving voxels are prefetched: enough for their reads from memory to end
   * before the point is reached, few enough to stay in the first-level cache. */
  static constexpr SizeValueType PrefetchDistance = 8;

  /** ITK's Euler3DTransform::ComputeJacobianWithRespectToParameters, with the sines and cosines of the angles
   * computed once per evaluation instead of at every point: the same expressions of the same values, so the same
   * bits. It applies where the moving transform is ITK's Euler3DTransform itself, alone or as the only transform
   * of a composite (whose Jacobian is then that transform's). */
  struct EulerJacobian
  {
    bool   Applies{ false };
    bool   ComputeZYX{ false };
    double Cx{ 0.0 };
    double Sx{ 0.0 };
    double Cy{ 0.0 };
    double Sy{ 0.0 };
    double Cz{ 0.0 };
    double Sz{ 0.0 };
    double Center[3]{};

    /** The Jacobian at the point, as ITK's function gives it: rotation columns, then the translation's. */
    void
    Compute(const typename Superclass::VirtualPointType & point, double (&jacobian)[3][6]) const;
  };

  /** m_EulerJacobian for this evaluation: set up where it applies and derivatives are asked for. */
  void
  PrepareEulerJacobian();

  /** The most parameters whose inner products AddPoint() keeps at once: an affine transform's 12, and more. */
  static constexpr typename Superclass::NumberOfParametersType MaximumNumberOfDirectParameters = 16;

  TMattesMetric *                         m_Metric{ nullptr };
  std::vector<JointPDFDerivativesPointer> m_WorkUnitJointPDFDerivatives;
  std::unique_ptr<std::mutex[]>           m_WorkUnitLocks;
  std::size_t                             m_NumberOfWorkUnitLocks{ 0 };
  bool                                    m_UsesSampledPointCache{ false };
  bool                                    m_AddsPointsDirectly{ false };
  EulerJacobian                           m_EulerJacobian;
  // The multithreader the threader was made with, kept while the serial one stands in for it.
  MultiThreaderBase::Pointer m_ThreadedMultiThreader;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader.hxx"
#endif

#endif // itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader_h
