/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkGeneralTransform_h
#define itkGeneralTransform_h

#include "itkIntTypes.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkTransform.h"

#include <vector>

namespace itk
{
/** \class GeneralTransform
 * \brief A transform made of an ordered stack of other transforms, applied newest first.
 *
 * The stack T0 (bottom, first inserted) ... Tn-1 (top, last inserted) maps a point x to
 * T0(T1(...Tn-1(x)...)). An empty stack is the identity. Beside the stack the transform keeps
 * a redo list: MoveLastTransformToRedoList() takes the top transform off the stack and
 * MoveLastRedoTransformToStack() puts the most recently removed one back; InsertTransform()
 * and SetIdentity() empty the redo list. The lists hold counted references to the transforms
 * themselves, never copies, and never hold a null entry. None of the list operations marks
 * the transform modified.
 *
 * A stack of linear transforms can be flattened into one matrix-and-offset transform with
 * GetGlobalLinearTransform().
 *
 * The class has no parameter system: the parameter operations throw, the Jacobian with respect
 * to the parameters is left untouched and no inverse is available. GetNumberOfParameters()
 * reports 3, the size the parameter array is created with.
 *
 * The mapping operations only read the stack and may be called from several threads at once;
 * the stack must not change while they run.
 *
 * \ingroup RegistrationFramework
 */
template <typename TScalarType, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT GeneralTransform : public Transform<TScalarType, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(GeneralTransform);

  /** Standard class type aliases. */
  using Self = GeneralTransform;
  using Superclass = Transform<TScalarType, NDimensions, NDimensions>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother() and Clone(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(GeneralTransform, Transform);

  static constexpr unsigned int SpaceDimension = NDimensions;

  /** The kind of transform the stack holds. */
  using TransformType = Transform<TScalarType, NDimensions, NDimensions>;
  using TransformConstPointer = typename TransformType::ConstPointer;
  using TransformListType = std::vector<TransformConstPointer>;

  /** Type of stack lengths and positions. */
  using SizeValueType = ::itk::SizeValueType;

  /** The flattened form of a linear stack. */
  using GlobalLinearTransformType = MatrixOffsetTransformBase<TScalarType, NDimensions, NDimensions>;
  using GlobalLinearTransformPointer = typename GlobalLinearTransformType::Pointer;

  using ScalarType = typename Superclass::ScalarType;
  using ParametersType = typename Superclass::ParametersType;
  using FixedParametersType = typename Superclass::FixedParametersType;
  using JacobianType = typename Superclass::JacobianType;
  using InputPointType = typename Superclass::InputPointType;
  using OutputPointType = typename Superclass::OutputPointType;
  using InputVectorType = typename Superclass::InputVectorType;
  using OutputVectorType = typename Superclass::OutputVectorType;
  using InputVnlVectorType = typename Superclass::InputVnlVectorType;
  using OutputVnlVectorType = typename Superclass::OutputVnlVectorType;
  using InputCovariantVectorType = typename Superclass::InputCovariantVectorType;
  using OutputCovariantVectorType = typename Superclass::OutputCovariantVectorType;

  /** Refused: the transform has no parameter system. */
  const ParametersType &
  GetParameters() const override;
  void
  SetParameters(const ParametersType & parameters) override;
  void
  SetParametersByValue(const ParametersType & parameters) override;
  void
  SetFixedParameters(const FixedParametersType & parameters) override;

  /** Map a point through the stack, top transform first. */
  OutputPointType
  TransformPoint(const InputPointType & point) const override;

  /** Map a vector through the stack, top transform first, each transform applying its own
   * one-argument TransformVector. The forms that also take a point are the base class's. */
  using Superclass::TransformVector;
  OutputVectorType
  TransformVector(const InputVectorType & vector) const override;
  OutputVnlVectorType
  TransformVector(const InputVnlVectorType & vector) const override;

  /** Refused whatever the stack holds. The forms that also take a point are the base class's. */
  using Superclass::TransformCovariantVector;
  OutputCovariantVectorType
  TransformCovariantVector(const InputCovariantVectorType & vector) const override;

  /** True when every transform on the stack is linear; an empty stack is linear. */
  bool
  IsLinear() const override;

  /** Does nothing: the transform has no parameters, so the Jacobian is left as it was. */
  void
  ComputeJacobianWithRespectToParameters(const InputPointType & point, JacobianType & jacobian) const override;

  /** No inverse is available: returns false and leaves the argument untouched. */
  virtual bool
  GetInverse(Self * inverse) const;

  /** Empty the stack and the redo list. Does not mark the transform modified. */
  virtual void
  SetIdentity();

  /** Flatten the stack into one new matrix-and-offset transform centred at the origin.
   * Matrix-and-offset transforms (and those derived from them) are composed in stack order,
   * nested GeneralTransforms through their own flattened form, and any other linear transform
   * (a TranslationTransform, a CompositeTransform of linear transforms, ...) through the
   * matrix and offset that its point mapping gives (see FlattenByPointMapping()). The result
   * maps points as the stack does. Throws when the stack is not linear. */
  virtual GlobalLinearTransformPointer
  GetGlobalLinearTransform() const;

  /** The matrix-and-offset transform, centred at the origin, that maps points as the given linear
   * transform does: its offset is the image of the origin and its matrix columns are the images of
   * the unit vectors less that offset. The transform is assumed linear. */
  static GlobalLinearTransformPointer
  FlattenByPointMapping(const TransformType & transform);

  /** Push a transform on top of the stack and empty the redo list. Returns the new number of
   * transforms on the stack. A null transform is refused. Does not mark the transform modified. */
  SizeValueType
  InsertTransform(const TransformType * transform);

  /** Number of transforms on the stack. */
  SizeValueType
  GetNumberOfTransforms() const;

  /** The transform at a position of the stack: 0 is the bottom (first inserted). Throws when the
   * position is not below GetNumberOfTransforms(). */
  const TransformType *
  GetNthTransform(SizeValueType position) const;

  /** Number of transforms on the redo list. */
  SizeValueType
  GetNumberOfRedoTransforms() const;

  /** The transform at a position of the redo list: 0 is the oldest, the last the most recently
   * undone. Throws when the position is not below GetNumberOfRedoTransforms(). */
  const TransformType *
  GetNthRedoTransform(SizeValueType position) const;

  /** Move the top transform of the stack to the end of the redo list (undo). An empty stack is
   * left alone. Does not mark the transform modified. */
  void
  MoveLastTransformToRedoList();

  /** Move the last transform of the redo list back on top of the stack (redo). An empty redo
   * list is left alone. Does not mark the transform modified. */
  void
  MoveLastRedoTransformToStack();

protected:
  GeneralTransform();
  ~GeneralTransform() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  TransformListType m_RedoTransforms;
  TransformListType m_Transforms;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkGeneralTransform.hxx"
#endif

#endif // itkGeneralTransform_h
