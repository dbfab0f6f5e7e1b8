/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkDisplacementFieldFoldingCheck_h
#define itkDisplacementFieldFoldingCheck_h

#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkImageRegionConstIterator.h"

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
