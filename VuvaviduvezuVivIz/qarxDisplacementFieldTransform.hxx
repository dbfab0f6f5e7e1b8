/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef qarxDisplacementFieldTransform_hxx
#define qarxDisplacementFieldTransform_hxx

#include "qarxDisplacementFieldTransform.h"

namespace qarx
{
// Maps points through a dense displacement field by adding the vector interpolated at each point,
// and turns every parameter-based request into an exception. SetDisplacementField() stores the
// field and binds the interpolator to it, and TransformPoint() relies on that pairing: the index
// comes from the field, the bounds and values from the interpolator. A second, inverse field takes
// no part in mapping; GetInverseTransform() swaps the two fields into a new transform. The base
// class is constructed with zero parameters, and a new object has neither field, so it leaves
// points unchanged until one is set.
template <typename TScalarType, unsigned int NDimensions>
DisplacementFieldTransform<TScalarType, NDimensions>::DisplacementFieldTransform()
  : Superclass(0)
  , m_Interpolator(InterpolatorType::New())
{
}

// Throws instead of returning an empty array, so generic code that reads a transform's state
// through its parameters fails at once rather than taking it for a default mapping.
template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::GetParameters() const -> const ParametersType &
{
  itkExceptionMacro(<< "DisplacementFieldTransform has no parameters: its mapping is set by SetDisplacementField");
}

template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::SetParameters(const ParametersType &)
{
  itkExceptionMacro(<< "DisplacementFieldTransform has no parameters: its mapping is set by SetDisplacementField");
}

template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::SetFixedParameters(const FixedParametersType &)
{
  itkExceptionMacro(<< "DisplacementFieldTransform has no fixed parameters: its grid is the field's, set by "
                       "SetDisplacementField");
}

// Starts from p and adds d(p) component by component, so both early exits simply leave p as it
// was. For example, p = (10, 20, 30) with an interpolated displacement of (1, -2, 0.5) gives (11,
// 18, 30.5).
template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::TransformPoint(const InputPointType & point) const
  -> OutputPointType
{
  OutputPointType result = point;
  // Must come first: the index computation below dereferences the field.
  if (m_DisplacementField == nullptr)
  {
    return result;
  }
  typename InterpolatorType::ContinuousIndexType index;
  m_DisplacementField->TransformPhysicalPointToContinuousIndex(point, index);
  // The buffer reaches half a voxel beyond the outermost voxel centres: with 10 voxels from index
  // 0 along an axis, continuous indices from -0.5 up to but not including 9.5 count as inside.
  // Evaluation is valid only after this test, and beyond the edge the displacement drops straight
  // to zero.
  if (m_Interpolator->IsInsideBuffer(index))
  {
    const typename InterpolatorType::OutputType displacement = m_Interpolator->EvaluateAtContinuousIndex(index);
    for (unsigned int d = 0; d < NDimensions; ++d)
    {
      result[d] += static_cast<TScalarType>(displacement[d]);
    }
  }
  return result;
}

template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::TransformVector(const InputVectorType &) const -> OutputVectorType
{
  itkExceptionMacro(<< "DisplacementFieldTransform cannot transform a vector without the point it sits at");
}

template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::TransformVector(const InputVnlVectorType &) const
  -> OutputVnlVectorType
{
  itkExceptionMacro(<< "DisplacementFieldTransform cannot transform a vector without the point it sits at");
}

template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::TransformCovariantVector(const InputCovariantVectorType &) const
  -> OutputCovariantVectorType
{
  itkExceptionMacro(<< "DisplacementFieldTransform cannot transform a covariant vector without the point it sits at");
}

// Holds without a field too, although the mapping is then the identity.
template <typename TScalarType, unsigned int NDimensions>
bool
DisplacementFieldTransform<TScalarType, NDimensions>::IsLinear() const
{
  return false;
}

template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::ComputeJacobianWithRespectToParameters(const InputPointType &,
                                                                                             JacobianType &) const
{
  itkExceptionMacro(<< "DisplacementFieldTransform has no parameters, hence no Jacobian with respect to them");
}

template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::SetDisplacementField(DisplacementFieldType * field)
{
  // The interpolator caches the buffered region, so it is given the field again even when the
  // field object is the same: a field reallocated since the last call is then read correctly.
  m_Interpolator->SetInputImage(field);
  // Only a change of pointer marks the transform as modified; passing the same field again
  // refreshes the interpolator but leaves the modification time alone.
  if (m_DisplacementField != field)
  {
    m_DisplacementField = field;
    this->Modified();
  }
}

template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::GetParametersAsVectorField() const
  -> const DisplacementFieldType *
{
  return m_DisplacementField.GetPointer();
}

// Needs no interpolator update, since TransformPoint() never reads this field.
template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::SetInverseDisplacementField(DisplacementFieldType * field)
{
  if (m_InverseDisplacementField != field)
  {
    m_InverseDisplacementField = field;
    this->Modified();
  }
}

template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::GetInverseDisplacementField() const
  -> const DisplacementFieldType *
{
  return m_InverseDisplacementField.GetPointer();
}

// Builds a new transform on each call, sharing both field objects rather than copying their
// voxels. Whether the two fields really invert each other is not checked.
template <typename TScalarType, unsigned int NDimensions>
auto
DisplacementFieldTransform<TScalarType, NDimensions>::GetInverseTransform() const ->
  typename Superclass::InverseTransformBasePointer
{
  if (m_InverseDisplacementField == nullptr)
  {
    return nullptr;
  }
  auto inverse = Self::New();
  inverse->SetDisplacementField(m_InverseDisplacementField);
  // May pass null when this transform has no forward field; the result then has no inverse of its
  // own.
  inverse->SetInverseDisplacementField(m_DisplacementField);
  // The returned smart pointer takes its reference before the local one is released, which keeps
  // the new object alive.
  return inverse.GetPointer();
}

template <typename TScalarType, unsigned int NDimensions>
void
DisplacementFieldTransform<TScalarType, NDimensions>::PrintSelf(std::ostream & os, itk::Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  // ITK's object print macro names LightObject unqualified, which does not resolve outside namespace itk.
  os << indent << "DisplacementField: ";
  if (m_DisplacementField == nullptr)
  {
    os << "(null)" << std::endl;
  }
  else
  {
    os << std::endl;
    m_DisplacementField->Print(os, indent.GetNextIndent());
  }
  // Reports only whether the inverse field is present, unlike the forward field, which is printed
  // in full.
  os << indent << "InverseDisplacementField: " << (m_InverseDisplacementField == nullptr ? "(null)" : "set")
     << std::endl;
}
} // end namespace qarx

#endif // qarxDisplacementFieldTransform_hxx
