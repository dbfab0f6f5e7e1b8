/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
#define itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx

#include "itkReproducibleMattesMutualInformationImageToImageMetricv4.h"

namespace itk
{
template <typename TFixedImage, typename TMovingImage>
ReproducibleMattesMutualInformationImageToImageMetricv4<TFixedImage,
                                                        TMovingImage>::ReproducibleMattesMutualInformationImageToImageMetricv4()
{
  // Limiting the threads is not enough: ITK's pool runs the work units concurrently whatever the limit.
  this->m_DenseGetValueAndDerivativeThreader->SetNumberOfWorkUnits(1);
  this->m_SparseGetValueAndDerivativeThreader->SetNumberOfWorkUnits(1);
}
} // end namespace itk

#endif // itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
