/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkDisplacementFieldFoldingCheck_h
#define itkDisplacementFieldFoldingCheck_h

#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkImageRegionConstIterator.h"
#include "itkTransformToDisplacementFieldFilter.h"

#include <algorithm>

namespace itk
{
/** What the folding check of a mapping found on its grid. */
struct DisplacementFieldFolding
{
  /** The smallest Jacobian determinant of x + u(x). */
  double minimumJacobianDeterminant{ 1.0 };
  /** The voxels where the determinant is not positive: the mapping folds there. */
  SizeValueType foldedVoxels{ 0 };
};

/** The displacement T(x) - x of a transform at every voxel of the reference image's grid. */
template <typename TField, typename TTransform, typename TReference>
typename TField::Pointer
SampleDisplacementField(const TTransform * transform, const TReference * reference)
{
  using SamplerType = TransformToDisplacementFieldFilter<TField, double>;
  auto sampler = SamplerType::New();
  sampler->SetTransform(transform);
  sampler->SetReferenceImage(reference);
  sampler->UseReferenceImageOn();
  sampler->Update();
  typename TField::Pointer field = sampler->GetOutput();
  field->DisconnectPipeline();
  return field;
}

/** The folding check of the mapping x -> x + u(x) given by a displacement field, at every voxel of the
 * field's buffer (ITK's DisplacementFieldJacobianDeterminantFilter, in physical units). */
template <typename TField>
DisplacementFieldFolding
CheckDisplacementFieldFolding(const TField * field)
{
  using DeterminantFilterType = DisplacementFieldJacobianDeterminantFilter<TField, float>;
  using DeterminantImageType = typename DeterminantFilterType::OutputImageType;
  auto determinant = DeterminantFilterType::New();
  determinant->SetInput(field);
  determinant->SetUseImageSpacing(true);
  determinant->Update();

  DisplacementFieldFolding     folding;
  const DeterminantImageType * determinants = determinant->GetOutput();
  folding.minimumJacobianDeterminant = NumericTraits<double>::max();
  for (ImageRegionConstIterator<DeterminantImageType> it(determinants, determinants->GetBufferedRegion());
       !it.IsAtEnd(); ++it)
  {
    const double value = it.Get();
    folding.minimumJacobianDeterminant = std::min(folding.minimumJacobianDeterminant, value);
    if (!(value > 0.0))
    {
      ++folding.foldedVoxels;
    }
  }
  return folding;
}
} // end namespace itk

#endif // itkDisplacementFieldFoldingCheck_h
