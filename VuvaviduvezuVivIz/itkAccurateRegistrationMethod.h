/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateRegistrationMethod_h
#define itkAccurateRegistrationMethod_h

#include "itkAffineTransform.h"
#include "itkEuler3DTransform.h"
#include "itkFixedArray.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkRegistrationMethod.h"
#include "itkRegularStepGradientDescentOptimizerv4.h"
#include "itkReproducibleMattesMutualInformationImageToImageMetricv4.h"

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace itk
{
/** \class AccurateRegistrationMethod
 * \brief Multi-stage, multi-resolution registration on ITK's v4 framework: a rigid stage, then
 * (AffineStage On) an affine one.
 *
 * The pyramid is built once and shared by every stage. Level by level from the finest, each level is
 * made from the one below it: averaged over bins of voxels down to about SpacingPerSigma times its
 * smoothing sigma, then smoothed by a Gaussian with what the bins lack of that sigma (SmoothingSigmas,
 * in mm, coarsest level first, default 4, 2 and 0: the finest level is the images themselves).
 *
 * The metric is Mattes mutual information (NumberOfHistogramBins bins, default 32, linear
 * interpolation, no gradient images: derivatives come from central differences at the sample points)
 * over a level's own sample points: NumberOfSamples points (default 2000, 6000, 30000) drawn over the
 * fixed image's extent, inside the fixed mask if there is one, from the Seed, and visited in the raster
 * order of the voxels they fall in. A point drawn uniformly is kept with the chance FlatSampleRates
 * (default 1, 0.1, 0.1) where the level's fixed image is flat, rising with the length of its gradient to
 * 1 at the EdgeQuantile (0.75) of the gradients at uniform points: on the finer levels most points lie
 * where the image has structure. They are drawn once per level and serve every stage on it; every run
 * with the same images and thread count gives the same result.
 *
 * Each stage on each level is a regular-step gradient descent with parameter scales from the physical
 * shifts of the parameters: its first step moves points by up to MaximumSteps mm (default 8, 3, 1),
 * each change of direction multiplies the step by RelaxationFactor (0.5), and it ends when the step is
 * below MinimumSteps mm (0.1, 0.02, 0.002), when the metric has levelled off over the last
 * ConvergenceWindowSize iterations, or after MaximumIterations (100); the best position seen is kept.
 * VirtualSpacings (8, 4, 2 mm) sets the grid of ITK's virtual domain, on which the scales are
 * estimated.
 *
 * The rigid stage starts from the transform that superimposes the two images' centres, chosen on the
 * coarsest level: the geometric centres and the centres of mass are each searched for
 * SearchIterations iterations (15, with NumberOfSearchSamples points, 600), then the better of the two
 * with every other rotation of StartingRotations (15 degrees either way about each axis). When a
 * rotated start has the best metric value, the short search on few points may have preferred a wrong
 * minimum of an image with near symmetries, and so may the coarsest level, whose smoothing blurs them
 * further: the stages of the first NumberOfStartComparisonLevels levels (2) then run from it and from
 * the best unrotated start, and the start with the better final value on the last of them goes on; the
 * other's runs are reported as the search's. The rigid stage runs on the first
 * NumberOfRigidLevels levels (1; all of them when AffineStage is Off); the affine stage starts from it
 * on the last of them (AffineOnLastRigidLevel On) or the next, and runs to the finest level.
 *
 * Runs that do not depend on each other (the search's starts, and the starts compared on the first levels)
 * run side by side, one per thread of the method (ConcurrentRuns On), each evaluating its metric on its own
 * thread; a run over fewer than NumberOfSamplesToThread points (3000) evaluates it on one thread too. The
 * metric's work units stay those of ITK's number of threads, so the results are the same bits either way, and
 * so are the events, which the side-by-side runs' observers are told of afterwards, in the order of the runs.
 *
 * The fixed and moving image masks of the base class restrict the metric. The method invokes an
 * IterationEvent after every optimizer iteration and a MultiResolutionIterationEvent after every
 * stage of every level; GetCurrentStageName(), GetCurrentLevel() and the other GetCurrent...()
 * accessors describe the run they concern. It prints nothing. Its result is a new Euler3DTransform
 * (AffineStage Off) or AffineTransform for each run.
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
  using MetricType = ReproducibleMattesMutualInformationImageToImageMetricv4<ImageType, ImageType>;
  using OptimizerType = RegularStepGradientDescentOptimizerv4<double>;
  using SamplePointsType = typename MetricType::FixedSampledPointSetType;
  using SamplePointsPointer = typename SamplePointsType::Pointer;
  using ShrinkFactorsType = FixedArray<unsigned int, ImageDimension>;
  using LevelValuesType = std::vector<double>;
  using LevelCountsType = std::vector<SizeValueType>;
  using RotationType = FixedArray<double, ImageDimension>;
  using RotationsType = std::vector<RotationType>;

  /** Run the affine stage after the rigid one. Default is On. */
  itkSetMacro(AffineStage, bool);
  itkGetConstMacro(AffineStage, bool);
  itkBooleanMacro(AffineStage);

  /** Per level, coarsest first (all six tables, FlatSampleRates below among them, have one entry per
   * level): the smoothing sigma in mm, the spacing in mm of the virtual domain's grid, the number of
   * sample points, the largest shift in mm of the first optimizer step, and the step in mm below which
   * the descent ends. */
  itkSetMacro(SmoothingSigmas, LevelValuesType);
  itkGetConstReferenceMacro(SmoothingSigmas, LevelValuesType);
  itkSetMacro(VirtualSpacings, LevelValuesType);
  itkGetConstReferenceMacro(VirtualSpacings, LevelValuesType);
  itkSetMacro(NumberOfSamples, LevelCountsType);
  itkGetConstReferenceMacro(NumberOfSamples, LevelCountsType);
  itkSetMacro(MaximumSteps, LevelValuesType);
  itkGetConstReferenceMacro(MaximumSteps, LevelValuesType);

  /** Per level, coarsest first: the search of a level ends when its step, shrunk at every change of
   * direction, is below this many mm. */
  itkSetMacro(MinimumSteps, LevelValuesType);
  itkGetConstReferenceMacro(MinimumSteps, LevelValuesType);

  /** Per level, coarsest first: the chance, in (0, 1], that a sample point drawn where the level's fixed
   * image is flat is kept; it rises with the length of the image's gradient there to 1 at EdgeQuantile
   * (in [0, 1]) of the gradients at uniform points. A rate of 1 keeps every point: uniform sampling. */
  itkSetMacro(FlatSampleRates, LevelValuesType);
  itkGetConstReferenceMacro(FlatSampleRates, LevelValuesType);
  itkSetMacro(EdgeQuantile, double);
  itkGetConstMacro(EdgeQuantile, double);

  /** The finest level draws at most this fraction of its fixed image's voxels as sample points (0: no
   * limit beyond NumberOfSamples). Default is 0. */
  itkSetMacro(FinestLevelSampleFraction, double);
  itkGetConstMacro(FinestLevelSampleFraction, double);

  /** The number of sample points a level draws: its NumberOfSamples, on the finest level at most
   * FinestLevelSampleFraction of the voxels of its fixed image. */
  SizeValueType
  GetNumberOfSamplesToDraw(unsigned int level, SizeValueType numberOfVoxels) const;

  /** The number of sample points each level of the run draws, coarsest first (GetNumberOfSamplesToDraw of the
   * level's fixed image; a draw inside a small fixed mask may end with fewer). Known once the run has built its
   * pyramid, before its first stage run. */
  itkGetConstReferenceMacro(NumberOfSamplesDrawn, LevelCountsType);

  /** The number of levels, from the first level on, on which the rigid stage runs when AffineStage is
   * On. Default is 1. */
  itkSetMacro(NumberOfRigidLevels, unsigned int);
  itkGetConstMacro(NumberOfRigidLevels, unsigned int);

  /** Bins of the joint histogram. Default is 32. */
  itkSetMacro(NumberOfHistogramBins, SizeValueType);
  itkGetConstMacro(NumberOfHistogramBins, SizeValueType);

  /** The most iterations of one stage on one level. Default is 100. */
  itkSetMacro(MaximumIterations, SizeValueType);
  itkGetConstMacro(MaximumIterations, SizeValueType);

  /** The starting rotations tried on the coarsest level (degrees about x, y, z), and the iterations
   * each of them gets there. The first rotation should be none. */
  itkSetMacro(StartingRotations, RotationsType);
  itkGetConstReferenceMacro(StartingRotations, RotationsType);
  itkSetMacro(SearchIterations, SizeValueType);
  itkGetConstMacro(SearchIterations, SizeValueType);

  /** The number of levels, from the coarsest, that a rotated start which wins the search and the best
   * unrotated one both run before the better goes on (at least 1). Default is 2. */
  itkSetMacro(NumberOfStartComparisonLevels, unsigned int);
  itkGetConstMacro(NumberOfStartComparisonLevels, unsigned int);

  /** The number of sample points of the search for a start. Default is 600. */
  itkSetMacro(NumberOfSearchSamples, SizeValueType);
  itkGetConstMacro(NumberOfSearchSamples, SizeValueType);

  /** A smoothed level is averaged down to about this many times its sigma. Default is 1. */
  itkSetMacro(SpacingPerSigma, double);
  itkGetConstMacro(SpacingPerSigma, double);

  /** A search also ends when the convergence value of the metric over the last ConvergenceWindowSize
   * iterations (ITK's window convergence monitoring) is at most MinimumConvergenceValue either way
   * (HasLevelledOff), FinestLevelMinimumConvergenceValue on the finest level; a window of 0 switches the
   * test off. Defaults are 10, 1e-5 and 1e-5. */
  itkSetMacro(ConvergenceWindowSize, SizeValueType);
  itkGetConstMacro(ConvergenceWindowSize, SizeValueType);
  itkSetMacro(MinimumConvergenceValue, double);
  itkGetConstMacro(MinimumConvergenceValue, double);
  itkSetMacro(FinestLevelMinimumConvergenceValue, double);
  itkGetConstMacro(FinestLevelMinimumConvergenceValue, double);

  /** Whether a window's convergence value means the metric has levelled off: its size is at most the
   * minimum. A window over which the metric got worse has a value below zero, and goes on. */
  static bool
  HasLevelledOff(double convergenceValue, double minimumConvergenceValue);

  /** The factor by which the step shrinks at every change of direction. Default is 0.5. */
  itkSetMacro(RelaxationFactor, double);
  itkGetConstMacro(RelaxationFactor, double);

  /** The affine stage starts on the last level of the rigid stage (On) or on the next one. Default is
   * On. */
  itkSetMacro(AffineOnLastRigidLevel, bool);
  itkGetConstMacro(AffineOnLastRigidLevel, bool);
  itkBooleanMacro(AffineOnLastRigidLevel);
  /** Runs that do not depend on each other run side by side, one per thread of the method's multithreader
   * (On), or one after the other (Off). Either way gives the same results and the same events in the same
   * order; On tells of a side-by-side run's iterations once the runs beside it have ended. Default is On. */
  itkSetMacro(ConcurrentRuns, bool);
  itkGetConstMacro(ConcurrentRuns, bool);
  itkBooleanMacro(ConcurrentRuns);

  /** A run over fewer sample points than this evaluates its metric's work units one after the other on its
   * own thread: the same bits as on ITK's threads, which cost more in waking and waiting than they save on
   * few points. Default is 3000. */
  itkSetMacro(NumberOfSamplesToThread, SizeValueType);
  itkGetConstMacro(NumberOfSamplesToThread, SizeValueType);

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
  double
  GetCurrentSmoothingSigma() const
  {
    return m_CurrentLevel < m_SmoothingSigmas.size() ? m_SmoothingSigmas[m_CurrentLevel] : 0.0;
  }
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

  /** Sample points over the image's extent and inside the fixed mask, kept with the flat rate where the
   * image is flat and more often where it has edges (1: uniform), in raster order. */
  SamplePointsPointer
  DrawSamples(const ImageType * image, SizeValueType numberOfSamples, double flatSampleRate, int seed) const;

  /** The uniform points at which the gradients are measured to find the edge gradient of a level. */
  static constexpr SizeValueType NumberOfEdgePilotPoints = 4000;

  using LinearInterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
  using ContinuousIndexType = ContinuousIndex<double, ImageDimension>;

  /** The length of the gradient that ITK's CentralDifferenceImageFunction (in physical space, with its default
   * linear interpolator) gives at the index of the interpolator's image: its steps, with the interpolator
   * called directly, which lets the compiler inline it. */
  static double
  GradientLength(const LinearInterpolatorType & interpolator, const ContinuousIndexType & index);

  /** Asks the processor to bring into its caches the voxels that GradientLength() reads at the index; no result
   * depends on it. */
  static void
  PrefetchGradientNeighbourhood(const ImageType & image, const ContinuousIndexType & index);

  /** How many candidates ahead the draw prefetches the voxels of, and how many it draws at most at once. */
  static constexpr std::size_t   PrefetchDistance = 8;
  static constexpr SizeValueType MaximumSampleBatch = 4096;

private:
  /** The images of one level of the pyramid and where its sample points are drawn. */
  struct LevelImages
  {
    ImagePointer      Fixed;
    ImagePointer      Moving;
    ShrinkFactorsType VirtualShrinkFactors;
  };

  /** Run the filter and return its output, cut off from the pipeline. */
  template <typename TFilter>
  static ImagePointer
  UpdateAndDisconnect(TFilter * filter);

  /** Smooth an image by sigma mm and subsample it to about the given spacing. */
  static ImagePointer
  SmoothAndShrink(ImageType * image, double sigma, double spacing);

  /** No level, nor a level's virtual grid, is shrunk to fewer voxels on an axis. */
  static constexpr SizeValueType SmallestLevelExtent = 4;

  /** Every level's images, coarsest first, each computed from the next finer one. */
  std::vector<LevelImages>
  BuildPyramid();

  /** One stage run on one level, as the method's observers are told of it. */
  struct StageRun
  {
    const char *      StageName;
    unsigned int      Level;
    ShrinkFactorsType ShrinkFactors;
    SizeValueType     Iterations;
    double            MetricValue;
    std::string       StopCondition;
  };

  /** Which stages run on which levels: the rigid one on the first RigidLevels, the affine one (if any)
   * from FirstAffineLevel on. */
  struct StagePlan
  {
    bool         AffineStage;
    unsigned int RigidLevels;
    unsigned int FirstAffineLevel;

    bool
    RunsRigid(unsigned int level) const
    {
      return level < RigidLevels;
    }
    bool
    RunsAffine(unsigned int level) const
    {
      return AffineStage && level >= FirstAffineLevel;
    }
    /** The stage runs on the levels before the given one. */
    double
    RunsBefore(unsigned int level) const;
  };

  /** A start carried through the levels: its rigid transform, the affine one once that stage has begun
   * (null before), the metric value of its last run, and while it is held, its runs not yet told of. */
  struct CarriedStart
  {
    typename RigidTransformType::Pointer  Rigid;
    typename AffineTransformType::Pointer Affine;
    double                                MetricValue;
    std::vector<StageRun>                 Runs;
  };

  /** Each level's sample points, coarsest first, as they are being drawn: get() waits for a level's draw. */
  using LevelSamples = std::vector<std::shared_future<SamplePointsPointer>>;

  /** The levels' sample points: the coarsest level's drawn at once, each finer level's on a thread of its own
   * (or where it is first asked for, with one work unit or where no thread can be started). */
  LevelSamples
  StartDrawingLevelSamples(const std::vector<LevelImages> & pyramid) const;

  /** The virtual domain of a level's runs: the level's fixed image shrunk by its virtual shrink factors, as
   * geometry without voxels. */
  static ImagePointer
  VirtualDomain(const LevelImages & level);

  /** A stage run made beside others: what its observers are to be told of it, kept until its turn comes
   * (TellOfRecordedRun). A run that failed has ended false and the iterations it made. */
  struct RecordedRun
  {
    StageRun            Run;
    std::vector<double> IterationValues;
    bool                Ended;
  };
  using RunRecording = std::vector<RecordedRun>;

  /** Run one stage on one level, changing the transform in place; returns the metric value at the end.
   * Without a recording, the run's iterations are told of as they happen and the run when it ends, or kept in
   * m_HeldRuns while that is set; with one, the run touches nothing of the method's and only adds to it. */
  template <typename TTransform>
  double
  RunLevel(TTransform * transform, const LevelImages & level, unsigned int levelNumber, const char * stageName,
           SizeValueType iterations, const SamplePointsType * samples, RunRecording * recording);

  /** New image objects with the level's geometry and voxels: the voxels are shared, not copied. */
  static LevelImages
  ShareLevelImages(const LevelImages & level);

  /** Tell of a run's beginning: the current stage (the search's while runs are held), level and sampling grid. */
  void
  TellOfRunBeginning(const StageRun & run);

  /** Tell of an iteration of the run begun: an IterationEvent with its number (from 1) and metric value. */
  void
  TellOfIteration(SizeValueType iteration, double metricValue);

  /** Tell of a run at its end: at once, or kept in m_HeldRuns while that is set. */
  void
  TellOfRun(const StageRun & run);

  /** Tell of a recorded run as RunLevel would have told of it: its iterations, then its end. */
  void
  TellOfRecordedRun(const RecordedRun & recorded);

  /** Calls run(task, recording) for every task. With ConcurrentRuns and more than one thread they run side by
   * side, each recording its stage runs; then, in the order of the tasks, tellInTurn(task, tell) is called,
   * where tell() tells of that task's runs and rethrows its exception, if it failed. One after the other,
   * run(task, nullptr) is itself the tell() of tellInTurn. Either way the observers see the same events. */
  void
  RunSideBySide(std::size_t numberOfTasks, const std::function<void(std::size_t, RunRecording *)> & run,
                const std::function<void(std::size_t, const std::function<void()> &)> & tellInTurn);

  /** Tell the observers of a stage run: a MultiResolutionIterationEvent and the progress. */
  void
  AnnounceRun(const StageRun & run);

  /** Run one start from a centred rigid transform through the first levels of the pyramid. */
  CarriedStart
  CarryStart(typename RigidTransformType::Pointer start, const std::vector<LevelImages> & pyramid,
             const LevelSamples & samples, unsigned int levels, const StagePlan & plan, RunRecording * recording);

  /** Run the stages of the plan on one level, in order: rigid, then affine. */
  void
  RunStages(CarriedStart & carried, const LevelImages & level, unsigned int levelNumber,
            const SamplePointsType * samples, const StagePlan & plan, RunRecording * recording);

  /** The start that goes on, carried through the levels it was chosen on: the first of starts, or when there
   * are more, the one with the best final metric value after the first NumberOfStartComparisonLevels. */
  CarriedStart
  ChooseStart(const std::vector<typename RigidTransformType::Pointer> & starts,
              const std::vector<LevelImages> & pyramid, const LevelSamples & samples, unsigned int levels,
              const StagePlan & plan);

  /** An affine transform with the rigid one's centre, matrix and translation. */
  static typename AffineTransformType::Pointer
  AffineFromRigid(const RigidTransformType * rigid);

  /** The rigid start with the best metric value on the coarsest level over the search's sample points, then
   * the best unrotated one if that is another. */
  std::vector<typename RigidTransformType::Pointer>
  SearchStarts(const LevelImages & coarsest, const SamplePointsType * searchSamples);

  /** A level's sample points: DrawSamples with the level's count, flat rate and seed. */
  SamplePointsPointer
  DrawLevelSamples(const LevelImages & level, unsigned int levelNumber) const;

  bool            m_AffineStage{ true };
  LevelValuesType m_SmoothingSigmas;
  LevelValuesType m_VirtualSpacings;
  LevelCountsType m_NumberOfSamples;
  LevelCountsType m_NumberOfSamplesDrawn;
  LevelValuesType m_MaximumSteps;
  LevelValuesType m_MinimumSteps;
  LevelValuesType m_FlatSampleRates;
  double          m_EdgeQuantile{ 0.75 };
  double          m_FinestLevelSampleFraction{ 0.0 };
  unsigned int    m_NumberOfRigidLevels{ 1 };
  SizeValueType   m_NumberOfHistogramBins{ 32 };
  SizeValueType   m_MaximumIterations{ 100 };
  RotationsType   m_StartingRotations;
  SizeValueType   m_SearchIterations{ 15 };
  int             m_Seed{ 121212 };
  double          m_SpacingPerSigma{ 1.0 };
  SizeValueType   m_NumberOfSearchSamples{ 600 };
  unsigned int    m_NumberOfStartComparisonLevels{ 2 };
  bool            m_AffineOnLastRigidLevel{ true };
  bool            m_ConcurrentRuns{ true };
  SizeValueType   m_NumberOfSamplesToThread{ 3000 };
  double          m_RelaxationFactor{ 0.5 };
  SizeValueType   m_ConvergenceWindowSize{ 10 };
  double          m_MinimumConvergenceValue{ 1e-5 };
  double          m_FinestLevelMinimumConvergenceValue{ 1e-5 };

  const char *            m_CurrentStageName{ "" };
  unsigned int            m_CurrentLevel{ 0 };
  ShrinkFactorsType       m_CurrentShrinkFactors{ ShrinkFactorsType(1u) };
  SizeValueType           m_CurrentIteration{ 0 };
  double                  m_CurrentMetricValue{ 0.0 };
  std::string             m_CurrentStopCondition;
  std::vector<StageRun> * m_HeldRuns{ nullptr };
  double                  m_RunsDone{ 0.0 };
  double                  m_NumberOfRuns{ 1.0 };
  // The progress when the runs were last counted anew, and the runs done by then: the runs left share
  // what remains, so that the progress never goes back.
  double m_ProgressBase{ 0.0 };
  double m_RunsDoneAtProgressBase{ 0.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkAccurateRegistrationMethod.hxx"
#endif

#endif // itkAccurateRegistrationMethod_h
