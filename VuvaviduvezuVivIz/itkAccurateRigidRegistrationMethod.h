/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateRigidRegistrationMethod_h
#define itkAccurateRigidRegistrationMethod_h

#include "itkAccurateRegistrationMethod.h"

namespace itk
{
/** \class AccurateRigidRegistrationMethod
 * \brief The accurate rigid registration: AccurateRegistrationMethod with the rigid stage alone (three Euler angles and
 * a translation), its finest level's first step 0.5 mm.
 *
 * The registration factory finds it by its method name, "Accurate Rigid". Its result is a new
 * Euler3DTransform for each run.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT AccurateRigidRegistrationMethod : public AccurateRegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AccurateRigidRegistrationMethod);

  /** Standard class type aliases. */
  using Self = AccurateRigidRegistrationMethod;
  using Superclass = AccurateRegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(AccurateRigidRegistrationMethod, AccurateRegistrationMethod);

protected:
  AccurateRigidRegistrationMethod()
  {
    this->AffineStageOff();
    // The finest level starts within tenths of a mm of its optimum, and its points lie mostly on edges,
    // where the metric falls off steeply: a first step of 1 mm overshoots so far that the descent, its step
    // halved at every turn, at times ends before it is back.
    this->SetMaximumSteps({ 8.0, 3.0, 0.5 });
    this->SetMethodName("Accurate Rigid");
  }
  ~AccurateRigidRegistrationMethod() override = default;
};
} // end namespace itk

#endif // itkAccurateRigidRegistrationMethod_h
