/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateRegistrationMethod_h
#define itkAccurateRegistrationMethod_h

#include "itkAffineTransform.h"
#include "itkEuler3DTransform.h"
#include "itkFixedArray.h"
#include "itkMattesMutualInformationImageToImageMetricv4.h"
#include "itkRegistrationMethod.h"
#include "itkRegularStepGradientDescentOptimizerv4.h"

#include <string>
#include <vector>

namespace itk
{
/** \class AccurateRegistrationMethod
 * \brief Multi-stage, multi-resolution registration on ITK's v4 framework: a rigid stage, then
 * (AffineStage On) an affine one.
 *
 * The pyramid is built once and shared by every stage: each level smooths both images with a
 * Gaussian whose sigma is given in millimetres (SmoothingSigmas, coarsest level first; 0 keeps the
 * image as it is) and subsamples them to about that spacing. The metric is Mattes mutual information
 * (NumberOfHistogramBins bins, linear interpolation, no gradient images: derivatives come from
 * central differences at the sample points) over NumberOfSamples random points per level, drawn on
 * a virtual grid of about VirtualSpacings millimetres with the fixed Seed, so that every run with the
 * same images and thread count gives the same result. Each level is searched by a regular-step
 * gradient descent with scales from the physical shifts of the parameters: the first step moves
 * points by up to MaximumSteps millimetres, every change of direction halves the step, and the search
 * ends when the step has shrunk by RelativeMinimumStep or after MaximumIterations iterations; the
 * best position seen is kept.
 *
 * The rigid stage starts from the transform that superimposes the two images' centres: on the
 * coarsest level, the geometric centres and the centres of mass are each tried with the starting
 * rotations of StartingRotations (degrees about x, y and z), each for SearchIterations iterations,
 * and the start with the best metric value goes on. The rigid stage runs on every level up to
 * NumberOfRigidLevels (all of them when AffineStage is Off); the affine stage takes over from it on
 * the level it ends and runs to the finest level.
 *
 * The fixed and moving image masks of the base class restrict the metric's sample points. The
 * method invokes an IterationEvent after every optimizer iteration and a
 * MultiResolutionIterationEvent after every stage of every level; GetCurrentStageName(),
 * GetCurrentLevel() and the other GetCurrent...() accessors describe the run they concern. It prints
 * nothing. Its result is a new Euler3DTransform (AffineStage Off) or AffineTransform for each run.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT AccurateRegistrationMethod : public RegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(AccurateRegistrationMethod);

  /** Standard class type aliases. */
  using Self = AccurateRegistrationMethod;
  using Superclass = RegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(AccurateRegistrationMethod, RegistrationMethod);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using typename Superclass::ImagePointer;
  using typename Superclass::ImageType;
  using typename Superclass::TransformType;

  using RigidTransformType = Euler3DTransform<double>;
  using AffineTransformType = AffineTransform<double, ImageDimension>;
  using MetricType = MattesMutualInformationImageToImageMetricv4<ImageType, ImageType>;
  using OptimizerType = RegularStepGradientDescentOptimizerv4<double>;
  using ShrinkFactorsType = FixedArray<unsigned int, ImageDimension>;
  using LevelValuesType = std::vector<double>;
  using LevelCountsType = std::vector<SizeValueType>;
  using RotationType = FixedArray<double, ImageDimension>;
  using RotationsType = std::vector<RotationType>;

  /** Run the affine stage after the rigid one. Default is On. */
  itkSetMacro(AffineStage, bool);
  itkGetConstMacro(AffineStage, bool);
  itkBooleanMacro(AffineStage);

  /** Per level, coarsest first (all four have one entry per level): the smoothing sigma in mm, the
   * spacing in mm of the grid on which the sample points are drawn, the number of sample points, and
   * the largest shift in mm of the first optimizer step. */
  itkSetMacro(SmoothingSigmas, LevelValuesType);
  itkGetConstReferenceMacro(SmoothingSigmas, LevelValuesType);
  itkSetMacro(VirtualSpacings, LevelValuesType);
  itkGetConstReferenceMacro(VirtualSpacings, LevelValuesType);
  itkSetMacro(NumberOfSamples, LevelCountsType);
  itkGetConstReferenceMacro(NumberOfSamples, LevelCountsType);
  itkSetMacro(MaximumSteps, LevelValuesType);
  itkGetConstReferenceMacro(MaximumSteps, LevelValuesType);

  /** The number of levels, from the first level on, on which the rigid stage runs when AffineStage is
   * On. Default is 1. */
  itkSetMacro(NumberOfRigidLevels, unsigned int);
  itkGetConstMacro(NumberOfRigidLevels, unsigned int);

  /** Bins of the joint histogram. Default is 32. */
  itkSetMacro(NumberOfHistogramBins, SizeValueType);
  itkGetConstMacro(NumberOfHistogramBins, SizeValueType);

  /** The most iterations of one stage on one level. Default is 200. */
  itkSetMacro(MaximumIterations, SizeValueType);
  itkGetConstMacro(MaximumIterations, SizeValueType);

  /** A search ends when its step has shrunk below this fraction of its first step. Default is 0.001. */
  itkSetMacro(RelativeMinimumStep, double);
  itkGetConstMacro(RelativeMinimumStep, double);

  /** The starting rotations tried on the coarsest level (degrees about x, y, z), and the iterations
   * each of them gets there. The first rotation should be none. */
  itkSetMacro(StartingRotations, RotationsType);
  itkGetConstReferenceMacro(StartingRotations, RotationsType);
  itkSetMacro(SearchIterations, SizeValueType);
  itkGetConstMacro(SearchIterations, SizeValueType);

  /** The seed of the sample points. Default is 121212. */
  itkSetMacro(Seed, int);
  itkGetConstMacro(Seed, int);

  /** The run in progress, for observers of the method's events: "search", "rigid" or "affine", the
   * level (0 is the coarsest) of the number of levels, that level's sampling grid (shrink factors of
   * the level's fixed image) and smoothing, and the optimizer's iteration, metric value and stop
   * condition. */
  const char *
  GetCurrentStageName() const
  {
    return m_CurrentStageName;
  }
  itkGetConstMacro(CurrentLevel, unsigned int);
  unsigned int
  GetNumberOfLevels() const
  {
    return static_cast<unsigned int>(m_SmoothingSigmas.size());
  }
  itkGetConstReferenceMacro(CurrentShrinkFactors, ShrinkFactorsType);
  itkGetConstMacro(CurrentSmoothingSigma, double);
  itkGetConstMacro(CurrentIteration, SizeValueType);
  itkGetConstMacro(CurrentMetricValue, double);
  itkGetConstReferenceMacro(CurrentStopCondition, std::string);

  /** Check that both images are present, that the level tables agree, and release the previous
   * result. */
  void
  Initialize() override;

protected:
  AccurateRegistrationMethod();
  ~AccurateRegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Build the pyramid, then run the stages level by level. */
  void
  GenerateData() override;

private:
  /** The images of one level of the pyramid and where its sample points are drawn. */
  struct LevelImages
  {
    ImagePointer      Fixed;
    ImagePointer      Moving;
    ShrinkFactorsType VirtualShrinkFactors;
  };

  /** Smooth an image by sigma mm and subsample it to about the given spacing. */
  static ImagePointer
  SmoothAndShrink(ImageType * image, double sigma, double spacing);

  /** The shrink factors that bring an image's spacing to about the given spacing (at least 1). */
  static ShrinkFactorsType
  ShrinkFactorsFor(const ImageType * image, double spacing);

  /** Every level's images, coarsest first, each computed from the next finer one. */
  std::vector<LevelImages>
  BuildPyramid();

  /** Run one stage on one level, changing the transform in place; returns the metric value at the end. */
  template <typename TTransform>
  double
  RunLevel(TTransform * transform, const LevelImages & level, unsigned int levelNumber, const char * stageName,
           SizeValueType iterations);

  /** The rigid start with the best metric value on the coarsest level. */
  typename RigidTransformType::Pointer
  SearchStart(const LevelImages & coarsest);

  bool            m_AffineStage{ true };
  LevelValuesType m_SmoothingSigmas;
  LevelValuesType m_VirtualSpacings;
  LevelCountsType m_NumberOfSamples;
  LevelValuesType m_MaximumSteps;
  unsigned int    m_NumberOfRigidLevels{ 1 };
  SizeValueType   m_NumberOfHistogramBins{ 32 };
  SizeValueType   m_MaximumIterations{ 200 };
  double          m_RelativeMinimumStep{ 0.001 };
  RotationsType   m_StartingRotations;
  SizeValueType   m_SearchIterations{ 30 };
  int             m_Seed{ 121212 };

  const char *      m_CurrentStageName{ "" };
  unsigned int      m_CurrentLevel{ 0 };
  ShrinkFactorsType m_CurrentShrinkFactors{ ShrinkFactorsType(1u) };
  double            m_CurrentSmoothingSigma{ 0.0 };
  SizeValueType     m_CurrentIteration{ 0 };
  double            m_CurrentMetricValue{ 0.0 };
  std::string       m_CurrentStopCondition;
  double            m_RunsDone{ 0.0 };
  double            m_NumberOfRuns{ 1.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkAccurateRegistrationMethod.hxx"
#endif

#endif // itkAccurateRegistrationMethod_h
