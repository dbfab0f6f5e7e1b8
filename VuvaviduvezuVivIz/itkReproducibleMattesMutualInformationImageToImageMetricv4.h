/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationImageToImageMetricv4_h
#define itkReproducibleMattesMutualInformationImageToImageMetricv4_h

#include "itkMattesMutualInformationImageToImageMetricv4.h"
#include "itkReproducibleMattesMutualInformationGetValueAndDerivativeThreader.h"

namespace itk
{
/** \class ReproducibleMattesMutualInformationImageToImageMetricv4
 * \brief ITK's v4 Mattes mutual information, evaluated so that the same inputs and number of threads give the
 * same bits in every run.
 *
 * For a transform of global support, ITK's metric adds the derivative buffers of its work units into one
 * table in the order in which the work units take its lock, which changes the rounding of the sums from
 * run to run. This metric's threaders (ReproducibleMattesMutualInformationGetValueAndDerivativeThreader)
 * keep each work unit's table apart and add them up in a fixed order; the points themselves, the
 * histogram and every formula are ITK's. The number of work units follows ITK's number of threads, so a
 * run with another number of threads may differ in the last digits.
 *
 * \ingroup RegistrationFramework
 */
template <typename TFixedImage, typename TMovingImage>
class ITK_TEMPLATE_EXPORT ReproducibleMattesMutualInformationImageToImageMetricv4
  : public MattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ReproducibleMattesMutualInformationImageToImageMetricv4);

  /** Standard class type aliases. */
  using Self = ReproducibleMattesMutualInformationImageToImageMetricv4;
  using Superclass = MattesMutualInformationImageToImageMetricv4<TFixedImage, TMovingImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information. */
  itkTypeMacro(ReproducibleMattesMutualInformationImageToImageMetricv4, MattesMutualInformationImageToImageMetricv4);

protected:
  using MetricBaseType = typename Superclass::Superclass;
  using DenseThreaderType = ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<
    ThreadedImageRegionPartitioner<Superclass::VirtualImageDimension>, MetricBaseType, Self>;
  using SparseThreaderType =
    ReproducibleMattesMutualInformationGetValueAndDerivativeThreader<ThreadedIndexedContainerPartitioner,
                                                                     MetricBaseType, Self>;
  // The threaders reach the histogram tables through this class.
  friend DenseThreaderType;
  friend SparseThreaderType;

  ReproducibleMattesMutualInformationImageToImageMetricv4();
  ~ReproducibleMattesMutualInformationImageToImageMetricv4() override = default;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkReproducibleMattesMutualInformationImageToImageMetricv4.hxx"
#endif

#endif // itkReproducibleMattesMutualInformationImageToImageMetricv4_h
