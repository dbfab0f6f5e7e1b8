/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
#define itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx

#include "itkReproducibleMattesMutualInformationImageToImageMetricv4.h"

namespace itk
{
// Swaps in the reproducible threaders for both ways of visiting points, the dense one over an
// image region and the sparse one over a list of points. The base constructor has already
// installed ITK's threaders, so these assignments must come after it.
template <typename TFixedImage, typename TMovingImage>
ReproducibleMattesMutualInformationImageToImageMetricv4<
  TFixedImage, TMovingImage>::ReproducibleMattesMutualInformationImageToImageMetricv4()
{
  this->m_DenseGetValueAndDerivativeThreader = DenseThreaderType::New();
  this->m_SparseGetValueAndDerivativeThreader = SparseThreaderType::New();
}
} // end namespace itk

#endif // itkReproducibleMattesMutualInformationImageToImageMetricv4_hxx
