/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkBSplineDeformableRegistrationMethod_h
#define itkBSplineDeformableRegistrationMethod_h

#include "itkBSplineTransform.h"
#include "itkGradientDescentOptimizer.h"
#include "itkImageRegistrationMethod.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkRegistrationMethod.h"
#include "itkStochasticMattesMutualInformationImageToImageMetric.h"
#include "qarxDisplacementFieldTransform.h"

#include <vector>

namespace itk
{
/** \class BSplineDeformableRegistrationMethod
 * \brief Multi-resolution registration by a cubic B-spline transform, for the stage that follows a
 * linear one.
 *
 * The transform is a cubic B-spline over the fixed image's physical extent whose control points lie
 * GridSpacing mm apart on the finest level; each coarser level doubles that spacing, and each level
 * starts from the previous level's result refined onto its finer mesh (ITK's
 * BSplineTransformParametersAdaptor, which represents the coarser spline exactly). The images of a
 * level are the fixed and the moving image smoothed by a Gaussian of half the level's voxel size and
 * shrunk to voxels of at least ImageSpacing mm (doubled on each coarser level).
 *
 * Each level is ITK's ImageRegistrationMethod with Mattes mutual information (NumberOfHistogramBins bins)
 * and gradient descent. The metric (StochasticMattesMutualInformationImageToImageMetric) computes every
 * iteration on NumberOfSamplesPerIteration new points of the fixed image, anywhere between its voxel
 * centres (its continuous samples; with a fixed mask, a pool of NumberOfSpatialSamples voxel centres
 * inside the mask stands in where the mask is too small to hit): ITK's metric knows that a B-spline moves
 * a point by its 4×4×4 neighbouring control points only and takes the derivative over those alone, so an
 * iteration costs its points times 64 control points. On one fixed set of points a transform of tens of
 * thousands of parameters fits the set's noise: the more iterations, the worse the field; fresh points
 * keep it honest. On the voxel centres alone the interpolated moving image pulls the spline towards
 * mappings that carry centres onto centres. Each step's learning rate is a set length divided by the
 * largest component of the gradient of the step before, so that the control point that moves most moves by
 * about that length. The length starts at FirstStep times the level's aimed-at voxel size (ImageSpacing,
 * doubled on each coarser level) and decays as (A + 1) / (A + k + 1) to the power StepDecayPower at
 * iteration k, with A the StepDecayOffset: steps long enough to cross the level's misalignment early,
 * short enough at the end that the points' noise averages out. A level ends after its NumberOfIterations
 * (coarsest level first; the last entry serves any further level) or once the slope of the metric over the
 * last ConvergenceWindowSize iterations, as ITK's window convergence monitor measures it, falls below
 * ConvergenceThreshold (a metric that got worse over the window has a negative slope and ends the level
 * too). Everything is deterministic for a given number of threads: the points come from generators seeded
 * with Seed and each thread's sums are added in thread order.
 *
 * The result (GetTransform()) is the B-spline sampled onto the fixed image's grid as a displacement field
 * in single precision: every later use of the mapping (the registered image, the written field, the
 * folding check) then interpolates a field instead of summing 64 control points per voxel. The spline's
 * domain runs from the fixed image's first voxel centre to its last, so that ITK's
 * BSplineControlPointImageFilter, which evaluates a spline over a grid one axis at a time, samples it. With
 * ComputeInverse on, the result also carries the field of the inverse mapping, found by ITK's
 * InvertDisplacementFieldImageFilter. GetBSplineTransform() gives the spline itself. The folding check
 * on the fixed image's grid: GetMinimumJacobianDeterminant() is the smallest Jacobian determinant of the
 * mapping there, GetNumberOfFoldedVoxels() the number of voxels where it is not positive;
 * GetLevelRecords() gives each level's iterations, last metric value and whether it converged.
 *
 * Masks (SetFixedImageMask(), SetMovingImageMask()) limit the metric to the points inside them.
 *
 * The method invokes a ProgressEvent after every iteration; while it runs, GetCurrentLevel(),
 * GetCurrentIteration() and GetCurrentMetricValue() tell where it is.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT BSplineDeformableRegistrationMethod : public RegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(BSplineDeformableRegistrationMethod);

  /** Standard class type aliases. */
  using Self = BSplineDeformableRegistrationMethod;
  using Superclass = RegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(BSplineDeformableRegistrationMethod, RegistrationMethod);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using typename Superclass::ImagePointer;
  using typename Superclass::ImageType;
  using typename Superclass::TransformPointer;
  using typename Superclass::TransformType;

  using BSplineTransformType = BSplineTransform<double, ImageDimension, 3>;
  using MetricType = StochasticMattesMutualInformationImageToImageMetric<ImageType, ImageType>;
  using OptimizerType = GradientDescentOptimizer;
  using FieldTransformType = qarx::DisplacementFieldTransform<double, ImageDimension>;
  using FieldType = typename FieldTransformType::DisplacementFieldType;
  using InterpolatorType = LinearInterpolateImageFunction<ImageType, double>;
  using ImageRegistrationType = ImageRegistrationMethod<ImageType, ImageType>;
  using IterationsType = std::vector<unsigned int>;
  using SamplesType = std::vector<SizeValueType>;
  using ShrinkFactorsType = std::vector<FixedArray<unsigned int, ImageDimension>>;

  /** What one level of the last run did. */
  struct LevelRecord
  {
    unsigned int iterations{ 0 };
    double       metricValue{ 0.0 };
    bool         converged{ false };
  };
  using LevelRecordsType = std::vector<LevelRecord>;

  /** The method's name in the registration factory. */
  static constexpr const char * MethodName = "Deformable B-spline";

  /** The stage's name in the progress lines, and the metric's class in the run record. */
  static constexpr const char * StageName = "B-spline";
  static constexpr const char * MetricName = "StochasticMattesMutualInformationImageToImageMetric";

  /** Number of resolution levels. Default is 3. */
  itkSetClampMacro(NumberOfLevels, unsigned int, 1, 8);
  itkGetConstMacro(NumberOfLevels, unsigned int);

  /** Control-point spacing, in mm, of the finest level. Default is 15. */
  itkSetClampMacro(GridSpacing, double, 1e-3, NumericTraits<double>::max());
  itkGetConstMacro(GridSpacing, double);

  /** Smallest voxel size, in mm, of the finest level's images. Default is 1. */
  itkSetClampMacro(ImageSpacing, double, 1e-3, NumericTraits<double>::max());
  itkGetConstMacro(ImageSpacing, double);

  /** Maximum iterations of each level, coarsest first; the last entry also serves any further level.
   * Default is 50, 300, 500: the coarsest level sets the field's broad shape, and run longer it drifts;
   * the finest level's 6144 points a step still gain on a 1 mm brain after 300 (see
   * bench/deformable-tuning.md). */
  virtual void
  SetNumberOfIterations(const IterationsType & iterations);
  itkGetConstReferenceMacro(NumberOfIterations, IterationsType);

  /** The pool of metric points of each level, coarsest first; the last entry also serves any further
   * level. Default is 200000. */
  virtual void
  SetNumberOfSpatialSamples(const SamplesType & samples);
  itkGetConstReferenceMacro(NumberOfSpatialSamples, SamplesType);

  /** Metric points of every iteration of each level, coarsest first; the last entry also serves any
   * further level. Default is 2048, 2048, 6144: the coarser levels' meshes have an eighth and a
   * sixty-fourth of the finest level's control points. */
  virtual void
  SetNumberOfSamplesPerIteration(const SamplesType & samples);
  itkGetConstReferenceMacro(NumberOfSamplesPerIteration, SamplesType);

  /** Distance, in mm, that the metric's points keep from the fixed image's outer voxel centres. Default is
   * 5: points near the faces that the true mapping carries out of the moving image would otherwise pull the
   * spline to keep them inside (see bench/deformable-tuning.md). */
  itkSetClampMacro(FaceMargin, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(FaceMargin, double);

  /** Histogram bins of the mutual information. Default is 32. */
  itkSetClampMacro(NumberOfHistogramBins, unsigned int, 5, 256);
  itkGetConstMacro(NumberOfHistogramBins, unsigned int);

  /** Seed of the generators that draw each level's points. */
  itkSetMacro(Seed, int);
  itkGetConstMacro(Seed, int);

  /** The step schedule (see the class notes). Defaults are 1.2 voxels, 50 and 0.602. */
  itkSetClampMacro(FirstStep, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(FirstStep, double);
  itkSetClampMacro(StepDecayOffset, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(StepDecayOffset, double);
  itkSetClampMacro(StepDecayPower, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(StepDecayPower, double);

  /** Convergence test of every level: the slope of the metric over a window of iterations.
   * Defaults are 1e-6 and 200. */
  itkSetMacro(ConvergenceThreshold, double);
  itkGetConstMacro(ConvergenceThreshold, double);
  itkSetClampMacro(ConvergenceWindowSize, unsigned int, 2, 10000);
  itkGetConstMacro(ConvergenceWindowSize, unsigned int);

  /** Whether the result carries the inverse mapping's field. Default is off. */
  itkSetMacro(ComputeInverse, bool);
  itkGetConstMacro(ComputeInverse, bool);
  itkBooleanMacro(ComputeInverse);

  /** The sampled result of the last run, null before. */
  const FieldTransformType *
  GetFieldTransform() const
  {
    return dynamic_cast<const FieldTransformType *>(this->GetOutput().GetPointer());
  }

  /** The B-spline of the last run, null before. */
  itkGetConstObjectMacro(BSplineTransform, BSplineTransformType);

  /** The folding check of the last run, on the fixed image's grid. */
  itkGetConstMacro(MinimumJacobianDeterminant, double);
  itkGetConstMacro(NumberOfFoldedVoxels, SizeValueType);

  /** Each level of the last run, coarsest first. */
  itkGetConstReferenceMacro(LevelRecords, LevelRecordsType);

  /** Where the run in progress is. */
  itkGetConstMacro(CurrentLevel, unsigned int);
  itkGetConstMacro(CurrentIteration, unsigned int);
  itkGetConstMacro(CurrentMetricValue, double);

  /** The shrink factors of each level for the fixed image, coarsest first, one per axis; empty without a
   * fixed image. */
  ShrinkFactorsType
  ComputeShrinkFactors();

  /** The shrink factors of the last run. */
  itkGetConstReferenceMacro(ShrinkFactors, ShrinkFactorsType);

  /** Check that both images are present and release the previous result. */
  void
  Initialize() override;

protected:
  BSplineDeformableRegistrationMethod();
  ~BSplineDeformableRegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Run the levels and check the result for folding. */
  void
  GenerateData() override;

private:
  /** The image smoothed and shrunk by the factors; the image itself when they are all 1. */
  ImagePointer
  LevelImage(ImageType * image, const FixedArray<unsigned int, ImageDimension> & factors) const;

  /** The mesh of cells no wider than spacing mm over an extent, at least one cell along each axis. */
  static typename BSplineTransformType::MeshSizeType
  MeshSizeFor(const typename BSplineTransformType::PhysicalDimensionsType & extent, double spacing);

  /** The B-spline over the fixed image's extent with control points about spacing mm apart, at zero. Its
   * domain runs from the first voxel's centre to the last one's along the image's axes (and DomainMargin
   * beyond) when every axis has two voxels or more, ITK's initializer's domain (the voxels' outer faces) otherwise. */
  typename BSplineTransformType::Pointer
  InitialTransform(double spacing);

  /** Voxels by which the domain reaches past the outermost voxel centres. */
  static constexpr double DomainMargin = 1e-6;

  /** Whether the transform's domain runs from the first to the last voxel centre of the image's grid, along
   * its axes, to within a few DomainMargin. */
  static bool
  DomainSpansVoxelCentres(const BSplineTransformType * transform, const ImageType * image);

  /** The transform's displacement at every voxel of the fixed image. On a domain that spans the voxel
   * centres, ITK's BSplineControlPointImageFilter evaluates the spline axis by axis, reusing each line's
   * partial sums; otherwise each voxel is mapped through the transform. */
  typename FieldType::Pointer
  SampleField(const BSplineTransformType * transform);

  /** The transform refined onto a mesh of control points about spacing mm apart. */
  void
  RefineTransform(BSplineTransformType * transform, double spacing) const;

  /** One level: the registration of the level's images, from the transform's parameters. */
  void
  RegisterLevel(unsigned int level, ImageType * fixedImage, ImageType * movingImage, BSplineTransformType * transform);

  /** The field of the inverse mapping, on the same grid. */
  typename FieldType::Pointer
  InvertField(const FieldType * field) const;

  /** The smallest Jacobian determinant and the count of non-positive ones on the field's grid. */
  void
  CheckFolding(const FieldType * field);

  unsigned int   m_NumberOfLevels{ 3 };
  double         m_GridSpacing{ 15.0 };
  double         m_ImageSpacing{ 1.0 };
  IterationsType m_NumberOfIterations{ 50, 300, 500 };
  SamplesType    m_NumberOfSpatialSamples{ 200000 };
  SamplesType    m_NumberOfSamplesPerIteration{ 2048, 2048, 6144 };
  double         m_FaceMargin{ 5.0 };
  unsigned int   m_NumberOfHistogramBins{ 32 };
  int            m_Seed{ 121212 };
  double         m_FirstStep{ 1.2 };
  double         m_StepDecayOffset{ 50.0 };
  double         m_StepDecayPower{ 0.602 };
  double         m_ConvergenceThreshold{ 1e-6 };
  unsigned int   m_ConvergenceWindowSize{ 200 };
  bool           m_ComputeInverse{ false };

  typename BSplineTransformType::ConstPointer m_BSplineTransform;
  double                                      m_MinimumJacobianDeterminant{ 1.0 };
  SizeValueType                               m_NumberOfFoldedVoxels{ 0 };
  LevelRecordsType                            m_LevelRecords;
  ShrinkFactorsType                           m_ShrinkFactors;

  unsigned int m_CurrentLevel{ 0 };
  unsigned int m_CurrentIteration{ 0 };
  double       m_CurrentMetricValue{ 0.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkBSplineDeformableRegistrationMethod.hxx"
#endif

#endif // itkBSplineDeformableRegistrationMethod_h
