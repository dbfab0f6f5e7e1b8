/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkGeneralTransform_hxx
#define itkGeneralTransform_hxx

#include "itkGeneralTransform.h"

namespace itk
{
// Applies a stack of transforms as one transform and edits that stack with undo and redo. The
// mapping methods walk m_Transforms from back to front, handing each result to the next transform,
// so the newest entry acts first. The same vector and m_RedoTransforms are shared by the editing
// methods, which move entries between the two ends or clear them. Flattening starts by asking
// IsLinear(), then folds the stack from front to back into one matrix and offset, calling itself
// for nested stacks and probing points for other linear classes. Parameter calls end in an
// exception.
template <typename TScalarType, unsigned int NDimensions>
GeneralTransform<TScalarType, NDimensions>::GeneralTransform()
  : Superclass(3)
{}


// Throwing here keeps a caller, such as an optimizer, from taking the base class's three-element
// array for values that describe the stack.
template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::GetParameters() const -> const ParametersType &
{
  itkExceptionMacro(<< "GeneralTransform<TScalarType, NDimensions> does not handle any parameter system yet");
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::SetParameters(const ParametersType &)
{
  itkExceptionMacro(<< "GeneralTransform<TScalarType, NDimensions> does not handle any parameter system yet");
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::SetParametersByValue(const ParametersType &)
{
  itkExceptionMacro(<< "GeneralTransform<TScalarType, NDimensions> does not handle any parameter system yet");
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::SetFixedParameters(const FixedParametersType &)
{
  itkExceptionMacro(<< "GeneralTransform<TScalarType, NDimensions> does not handle any parameter system yet");
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::TransformPoint(const InputPointType & point) const -> OutputPointType
{
  OutputPointType result = point;
  // Reverse iteration is what makes the newest transform act first. With T0 doubling and T1 adding
  // 3, the point 1 becomes 4 and then 8; forward iteration would give 5. An empty stack skips the
  // loop and returns the input.
  for (auto it = m_Transforms.rbegin(); it != m_Transforms.rend(); ++it)
  {
    result = (*it)->TransformPoint(result);
  }
  return result;
}


// Each element decides what a vector means to it, so an offset has no effect in a linear element:
// with T0 doubling and T1 adding 3, the vector 1 becomes 2, whereas the point 1 becomes 8. An
// exception from an element reaches the caller.
template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::TransformVector(const InputVectorType & vector) const -> OutputVectorType
{
  OutputVectorType result = vector;
  for (auto it = m_Transforms.rbegin(); it != m_Transforms.rend(); ++it)
  {
    result = (*it)->TransformVector(result);
  }
  return result;
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::TransformVector(const InputVnlVectorType & vector) const
  -> OutputVnlVectorType
{
  OutputVnlVectorType result = vector;
  for (auto it = m_Transforms.rbegin(); it != m_Transforms.rend(); ++it)
  {
    result = (*it)->TransformVector(result);
  }
  return result;
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::TransformCovariantVector(const InputCovariantVectorType &) const
  -> OutputCovariantVectorType
{
  itkExceptionMacro(<< "cannot transform covariant vector with this type of transform");
}


// The call is virtual, so a nested stack answers for its own contents. The scan stops at the first
// transform that is not linear.
template <typename TScalarType, unsigned int NDimensions>
bool
GeneralTransform<TScalarType, NDimensions>::IsLinear() const
{
  for (const auto & transform : m_Transforms)
  {
    if (!transform->IsLinear())
    {
      return false;
    }
  }
  return true;
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::ComputeJacobianWithRespectToParameters(const InputPointType &,
                                                                                   JacobianType &) const
{}


template <typename TScalarType, unsigned int NDimensions>
bool
GeneralTransform<TScalarType, NDimensions>::GetInverse(Self *) const
{
  return false;
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::SetIdentity()
{
  m_Transforms.clear();
  // Without this, a redo after the reset would bring back a transform from the discarded stack.
  m_RedoTransforms.clear();
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::GetGlobalLinearTransform() const -> GlobalLinearTransformPointer
{
  // This check must come first: the point probing used below would return a plausible but wrong
  // matrix for a nonlinear transform. It also covers the contents of nested stacks.
  if (!this->IsLinear())
  {
    itkExceptionMacro(<< "Transform input is not in a linear form");
  }

  auto global = GlobalLinearTransformType::New();
  // The identity is the neutral start of the product, and it is the result for an empty stack.
  global->SetIdentity();
  // Bottom first, each one pre-composed: the result applies the top transform first, as the
  // point mapping does. A nested stack is folded the same way, wherever it sits.
  for (const auto & transform : m_Transforms)
  {
    if (const auto * matrixOffset = dynamic_cast<const GlobalLinearTransformType *>(transform.GetPointer()))
    {
      // The true argument makes the new element act before what has been gathered so far. With T0
      // doubling and T1 adding 3, global goes from 2x to 2(x + 3) = 2x + 6, which maps 1 to 8 as
      // the stack does. Passing false would give 2x + 3.
      global->Compose(matrixOffset, true);
    }
    else if (const auto * nested = dynamic_cast<const Self *>(transform.GetPointer()))
    {
      // The local smart pointer keeps the newly built transform alive while Compose reads it.
      const GlobalLinearTransformPointer nestedGlobal = nested->GetGlobalLinearTransform();
      global->Compose(nestedGlobal, true);
    }
    else
    {
      const GlobalLinearTransformPointer mapped = Self::FlattenByPointMapping(*transform);
      global->Compose(mapped, true);
    }
  }
  return global;
}


// Costs NDimensions + 1 point mappings, four in 3-D. In one dimension, x -> 2x + 6 sends 0 to 6
// and 1 to 8, which gives the offset 6 and the matrix entry 8 - 6 = 2.
template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::FlattenByPointMapping(const TransformType & transform)
  -> GlobalLinearTransformPointer
{
  // A linear transform is x -> A x + b: b is the image of the origin, and column j of A is the image of
  // the unit vector e_j less b. This holds whatever the class (a translation, a composite of linear
  // transforms, ...), as long as the transform is linear.
  InputPointType origin;
  origin.Fill(NumericTraits<TScalarType>::ZeroValue());
  const OutputPointType imageOfOrigin = transform.TransformPoint(origin);

  typename GlobalLinearTransformType::MatrixType matrix;
  for (unsigned int column = 0; column < NDimensions; ++column)
  {
    InputPointType unit = origin;
    unit[column] = NumericTraits<TScalarType>::OneValue();
    const OutputPointType imageOfUnit = transform.TransformPoint(unit);
    for (unsigned int row = 0; row < NDimensions; ++row)
    {
      // The image of a unit vector still contains the offset, so it is subtracted from each row.
      matrix(row, column) = imageOfUnit[row] - imageOfOrigin[row];
    }
  }
  typename GlobalLinearTransformType::OutputVectorType offset;
  for (unsigned int row = 0; row < NDimensions; ++row)
  {
    offset[row] = imageOfOrigin[row];
  }

  auto flattened = GlobalLinearTransformType::New();
  flattened->SetMatrix(matrix);
  // The offset is set after the matrix because SetMatrix recomputes the offset from the centre and
  // translation and would overwrite it.
  flattened->SetOffset(offset);
  return flattened;
}


template <typename TScalarType, unsigned int NDimensions>
SizeValueType
GeneralTransform<TScalarType, NDimensions>::InsertTransform(const TransformType * transform)
{
  // The other methods dereference entries without testing them, so null is stopped here, before
  // either list changes.
  if (transform == nullptr)
  {
    itkExceptionMacro(<< "InsertTransform needs a transform: a null transform cannot enter the stack");
  }
  m_Transforms.emplace_back(transform);
  // Undone transforms belong to the former order. After A, B, an undo and the insertion of C, a
  // redo would otherwise put B on top of C.
  m_RedoTransforms.clear();
  return static_cast<SizeValueType>(m_Transforms.size());
}


template <typename TScalarType, unsigned int NDimensions>
SizeValueType
GeneralTransform<TScalarType, NDimensions>::GetNumberOfTransforms() const
{
  return static_cast<SizeValueType>(m_Transforms.size());
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::GetNthTransform(SizeValueType position) const -> const TransformType *
{
  // Positions are unsigned, so a negative argument wraps to a huge value and is refused too. On an
  // empty stack every position fails.
  if (position >= m_Transforms.size())
  {
    itkExceptionMacro(<< "GetNthTransform position " << position << " is out of range: the stack holds "
                      << m_Transforms.size() << " transforms");
  }
  // The pointer is borrowed: a caller that keeps it beyond a change of the lists needs its own
  // smart pointer.
  return m_Transforms[position].GetPointer();
}


template <typename TScalarType, unsigned int NDimensions>
SizeValueType
GeneralTransform<TScalarType, NDimensions>::GetNumberOfRedoTransforms() const
{
  return static_cast<SizeValueType>(m_RedoTransforms.size());
}


template <typename TScalarType, unsigned int NDimensions>
auto
GeneralTransform<TScalarType, NDimensions>::GetNthRedoTransform(SizeValueType position) const -> const TransformType *
{
  if (position >= m_RedoTransforms.size())
  {
    itkExceptionMacro(<< "GetNthRedoTransform position " << position << " is out of range: the redo list holds "
                      << m_RedoTransforms.size() << " transforms");
  }
  return m_RedoTransforms[position].GetPointer();
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::MoveLastTransformToRedoList()
{
  if (m_Transforms.empty())
  {
    return;
  }
  // Copying before popping keeps a reference held throughout the move. Two undos on A, B, C leave
  // A on the stack and C, B on the redo list, so redo restores B before C.
  m_RedoTransforms.push_back(m_Transforms.back());
  m_Transforms.pop_back();
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::MoveLastRedoTransformToStack()
{
  if (m_RedoTransforms.empty())
  {
    return;
  }
  m_Transforms.push_back(m_RedoTransforms.back());
  m_RedoTransforms.pop_back();
}


template <typename TScalarType, unsigned int NDimensions>
void
GeneralTransform<TScalarType, NDimensions>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "Number Of Transforms in Stack : " << static_cast<SizeValueType>(m_Transforms.size()) << std::endl;
  // Linearity is worked out anew at each print and appears as 1 or 0 under default stream flags.
  os << indent << "Is Transform Linear ? : " << this->IsLinear() << std::endl;
}
} // end namespace itk

#endif // itkGeneralTransform_hxx
