/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateAffineRegistrationMethod_h
#define itkAccurateAffineRegistrationMethod_h

#include "itkAccurateRegistrationMethod.h"

namespace itk
{
/** \class AccurateAffineRegistrationMethod
 * \brief The accurate affine registration: AccurateRegistrationMethod with a rigid stage, then an affine one (12
 * parameters).
 *
 * The registration factory finds it by its method name, "Accurate Affine". Its result is a new
 * AffineTransform for each run.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT AccurateAffineRegistrationMethod : public AccurateRegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AccurateAffineRegistrationMethod);

  /** Standard class type aliases. */
  using Self = AccurateAffineRegistrationMethod;
  using Superclass = AccurateRegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(AccurateAffineRegistrationMethod, AccurateRegistrationMethod);

protected:
  AccurateAffineRegistrationMethod()
  {
    this->AffineStageOn();
    this->SetMethodName("Accurate Affine");
  }
  ~AccurateAffineRegistrationMethod() override = default;
};
} // end namespace itk

#endif // itkAccurateAffineRegistrationMethod_h
