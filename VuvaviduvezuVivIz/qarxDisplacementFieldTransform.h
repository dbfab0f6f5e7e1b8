/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef qarxDisplacementFieldTransform_h
#define qarxDisplacementFieldTransform_h

#include "itkImage.h"
#include "itkTransform.h"
#include "itkVector.h"
#include "itkVectorLinearInterpolateImageFunction.h"

namespace qarx
{
/** \class DisplacementFieldTransform
 * \brief A transform given by a dense displacement field: a point p maps to p + d(p).
 *
 * The field is an image of vectors held through a counted reference; the displacement d(p) is
 * the field linearly interpolated at p (itk::VectorLinearInterpolateImageFunction) and is zero
 * where p lies outside the field's buffer. Without a field the transform is the identity.
 *
 * The transform is not linear and has no parameter system: the parameter operations throw.
 * Vectors and covariant vectors cannot be mapped without the point they sit at, so the
 * one-argument forms throw too.
 *
 * TransformPoint() only reads the field and may be called from several threads at once; the
 * field must not be replaced or reallocated while it runs.
 *
 * \ingroup RegistrationFramework
 */
template <typename TScalarType, unsigned int NDimensions>
class ITK_TEMPLATE_EXPORT DisplacementFieldTransform : public itk::Transform<TScalarType, NDimensions, NDimensions>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(DisplacementFieldTransform);

  /** Standard class type aliases. */
  using Self = DisplacementFieldTransform;
  using Superclass = itk::Transform<TScalarType, NDimensions, NDimensions>;
  using Pointer = itk::SmartPointer<Self>;
  using ConstPointer = itk::SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother() and Clone(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(DisplacementFieldTransform, Transform);

  static constexpr unsigned int SpaceDimension = NDimensions;

  /** The field: one displacement vector per voxel, in physical units. */
  using DisplacementFieldType = itk::Image<itk::Vector<float, NDimensions>, NDimensions>;
  using DisplacementFieldPointer = typename DisplacementFieldType::Pointer;
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<DisplacementFieldType, TScalarType>;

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

  /** Refused: the transform is defined by its field, not by parameters. */
  const ParametersType &
  GetParameters() const override;
  void
  SetParameters(const ParametersType & parameters) override;
  void
  SetFixedParameters(const FixedParametersType & parameters) override;

  /** p + d(p); p unchanged outside the field or without a field. */
  OutputPointType
  TransformPoint(const InputPointType & point) const override;

  /** Refused: a displacement field maps a vector differently at every point. The forms that
   * also take a point are the base class's. */
  using Superclass::TransformVector;
  OutputVectorType
  TransformVector(const InputVectorType & vector) const override;
  OutputVnlVectorType
  TransformVector(const InputVnlVectorType & vector) const override;
  using Superclass::TransformCovariantVector;
  OutputCovariantVectorType
  TransformCovariantVector(const InputCovariantVectorType & vector) const override;

  /** Always false. */
  bool
  IsLinear() const override;

  /** Refused: the transform has no parameters. */
  void
  ComputeJacobianWithRespectToParameters(const InputPointType & point, JacobianType & jacobian) const override;

  /** Set the field the transform maps through, taking a counted reference; null removes it.
   * Set it once its buffer is allocated: the interpolator reads the buffered region here. */
  virtual void
  SetDisplacementField(DisplacementFieldType * field);

  /** The field the transform maps through, null when there is none. */
  virtual const DisplacementFieldType *
  GetParametersAsVectorField() const;

  /** Set the field of the inverse mapping (q goes to q + e(q)), taking a counted reference; null removes
   * it. The transform keeps it for GetInverseTransform() only: it maps nothing through it. */
  virtual void
  SetInverseDisplacementField(DisplacementFieldType * field);

  /** The field of the inverse mapping, null when there is none. */
  virtual const DisplacementFieldType *
  GetInverseDisplacementField() const;

  /** A transform that maps through the inverse field, and back through this one's field; null without an
   * inverse field. */
  typename Superclass::InverseTransformBasePointer
  GetInverseTransform() const override;

protected:
  DisplacementFieldTransform();
  ~DisplacementFieldTransform() override = default;

  void
  PrintSelf(std::ostream & os, itk::Indent indent) const override;

private:
  DisplacementFieldPointer           m_DisplacementField;
  DisplacementFieldPointer           m_InverseDisplacementField;
  typename InterpolatorType::Pointer m_Interpolator;
};
} // end namespace qarx

#ifndef ITK_MANUAL_INSTANTIATION
#  include "qarxDisplacementFieldTransform.hxx"
#endif

#endif // qarxDisplacementFieldTransform_h
