/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAffineRegistrationMethod_h
#define itkAffineRegistrationMethod_h

#include "itkRegistrationMethod.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMattesMutualInformationImageToImageMetric.h"
#include "itkMultiResolutionImageRegistrationMethod.h"
#include "itkRegularStepGradientDescentOptimizer.h"

#include <array>

namespace itk
{
/** \class AffineRegistrationMethod
 * \brief Multi-resolution affine registration (a 3x3 matrix and a translation, 12 parameters).
 *
 * Mattes mutual information (20 histogram bins, 1 / TranslationScale = 10000 fixed-image samples,
 * a fixed seed so that every run draws the same samples) with linear interpolation, searched
 * coarse to fine over recursive image pyramids by a regular-step gradient descent (maximum step
 * length 4, scales 1 for the matrix and TranslationScale = 0.0001 for the translation,
 * minimising). The shrink schedule is computed from the fixed image at the first run
 * (GetOptimumSchedule() with a minimum extent of 8 voxels and at most 3 levels) and kept for later
 * runs unless AutoPyramidSchedule is switched on again. Each level runs 10 iterations; progress
 * goes from 0 through one report per iteration to 1.
 *
 * The method prints nothing on success. Its result is a new affine transform for each run.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT AffineRegistrationMethod : public RegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AffineRegistrationMethod);

  /** Standard class type aliases. */
  using Self = AffineRegistrationMethod;
  using Superclass = RegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(AffineRegistrationMethod, RegistrationMethod);

  using typename Superclass::ImagePointer;
  using typename Superclass::ImageType;
  using typename Superclass::ParametersType;
  using typename Superclass::ScheduleType;
  using typename Superclass::TransformPointer;
  using typename Superclass::TransformType;

  using MetricType = MattesMutualInformationImageToImageMetric<ImageType, ImageType>;
  using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
  using OptimizerType = RegularStepGradientDescentOptimizer;
  using MultiResolutionRegistrationType = MultiResolutionImageRegistrationMethod<ImageType, ImageType>;

  /** The number of levels for which an iteration count is kept. */
  static constexpr unsigned int MaximumNumberOfLevels = 100;
  using IterationsTableType = std::array<unsigned int, MaximumNumberOfLevels>;

  /** Compute the shrink schedule from the fixed image at the next run; the run switches the flag
   * off again (without marking the object modified). Default is On. */
  itkSetMacro(AutoPyramidSchedule, bool);
  itkGetConstReferenceMacro(AutoPyramidSchedule, bool);
  itkBooleanMacro(AutoPyramidSchedule);

  /** The shrink schedule: one row per level, coarsest first, columns x, y, z. Empty (0 x 0) until
   * the first run with AutoPyramidSchedule On. */
  itkGetConstReferenceMacro(Schedule, ScheduleType);

  /** The multi-resolution registration and the optimizer of the run in progress, for observers of the
   * method's progress that show the current level, iteration and metric value; null outside a run. */
  itkGetConstObjectMacro(Registration, MultiResolutionRegistrationType);
  itkGetConstObjectMacro(Optimizer, OptimizerType);

  /** Check that both images are present and release the previous result. */
  void
  Initialize() override;

protected:
  AffineRegistrationMethod();
  ~AffineRegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Build and configure the components, compute the schedule if asked to, and run the
   * multi-resolution registration. */
  void
  GenerateData() override;

private:
  typename MetricType::Pointer       m_Metric;
  typename InterpolatorType::Pointer m_Interpolator{ InterpolatorType::New() };

  /** Optimizer scale of the translation parameters; its reciprocal is the metric's sample count. */
  double m_TranslationScale{ 0.0001 };

  /** Cap on the number of levels of the computed schedule; afterwards its number of rows. */
  unsigned int m_NumberOfLevels{ 3 };

  /** Optimizer iterations of level 0, 1, 2, ... */
  IterationsTableType m_NumberOfIterations;

  bool         m_AutoPyramidSchedule{ true };
  ScheduleType m_Schedule;

  /** Held only while a run is in progress. */
  typename MultiResolutionRegistrationType::ConstPointer m_Registration;
  OptimizerType::ConstPointer                            m_Optimizer;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkAffineRegistrationMethod.hxx"
#endif

#endif // itkAffineRegistrationMethod_h
