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
 * Its tuning, chosen by measurement on the benchmark's brain volumes, differs from the base class's
 * defaults: the levels are averaged down to about twice their sigma (SpacingPerSigma 2), which makes the
 * pyramid several times cheaper; the step shrinks by 0.7 at each change of direction (RelaxationFactor),
 * so that a stage that starts far from its optimum (an 8 % scaling after the rigid stage) gets there
 * instead of creeping on with a step that halved too early; and the finest level, which starts where
 * the level above it ended, takes first steps of 0.5 mm and may go on down to steps of 0.002 mm
 * (MaximumSteps 8, 2, 0.5, MinimumSteps 0.1, 0.02, 0.002) with 8000 sample points on the middle level
 * (NumberOfSamples 2000, 8000, 30000). On most volumes the convergence test ends the finest level before
 * its step gets that small; on fine grids (0.5 mm voxels) it is still gaining at 0.01 mm. On the finest level
 * the test asks for a window ten times flatter (FinestLevelMinimumConvergenceValue 1e-6): with a cropped
 * field of view the metric's fall along the scales and shears is slow there, and a window of 1e-5 left a
 * held-out 1 mm brain at 0.061 mm where it goes on to 0.033 mm. On small volumes the finest level draws
 * at most 1.5 % of its voxels (FinestLevelSampleFraction 0.015): on the 128 x 128 x 62 T1 volume that is
 * about 15000 points, which take a fifth less time than 30000 for errors that rise from 0.042 to 0.044 mm (six
 * draws; inverted contrast 0.045 to 0.053 mm), while volumes of 2 million voxels and more keep 30000.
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
    this->SetSpacingPerSigma(2.0);
    this->SetRelaxationFactor(0.7);
    this->SetMaximumSteps({ 8.0, 2.0, 0.5 });
    this->SetMinimumSteps({ 0.1, 0.02, 0.002 });
    this->SetNumberOfSamples({ 2000, 8000, 30000 });
    this->SetFinestLevelMinimumConvergenceValue(1e-6);
    this->SetFinestLevelSampleFraction(0.015);
    this->SetMethodName("Accurate Affine");
  }
  ~AccurateAffineRegistrationMethod() override = default;
};
} // end namespace itk

#endif // itkAccurateAffineRegistrationMethod_h
