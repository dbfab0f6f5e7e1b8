/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkSyNDeformableRegistrationMethod_h
#define itkSyNDeformableRegistrationMethod_h

#include "itkDisplacementFieldTransform.h"
#include "itkImageMaskSpatialObject.h"
#include "itkMattesMutualInformationImageToImageMetricv4.h"
#include "itkRegistrationMethod.h"
#include "itkSpatialObject.h"
#include "itkSyNImageRegistrationMethod.h"

#include <vector>

namespace itk
{
/** \class SyNDeformableRegistrationMethod
 * \brief Multi-resolution diffeomorphic registration by symmetric normalisation, for the stage
 * that follows a linear one.
 *
 * ITK's SyNImageRegistrationMethod moves the fixed and the moving image towards a middle image,
 * each through its own displacement field; each iteration smooths the metric's gradient field
 * (the update, GaussianSmoothingVarianceForTheUpdateField, in voxels squared), scales it so
 * that its largest step is LearningRate voxels, composes it with the total field and smooths the
 * total field (GaussianSmoothingVarianceForTheTotalField), and keeps every field's inverse up to
 * date. The metric is Mattes mutual information (NumberOfHistogramBins bins) computed on every
 * voxel of the level, so that images of different contrasts register, and the run is the same
 * for a given number of threads: nothing is sampled at random. Both images' gradients drive both
 * half-way fields (AverageMidPointGradients), which keeps the metric improving steadily.
 *
 * The levels (NumberOfLevels) halve the grid from the finest one upwards. The finest grid has
 * voxels of at least FinestSpacing mm along every axis: a smooth field estimated there is
 * interpolated onto finer images at little loss and at a fraction of the cost. A level ends after
 * its maximum number of iterations (NumberOfIterations, coarsest level first) or once the
 * metric's slope over the last ConvergenceWindowSize iterations falls below
 * ConvergenceThreshold.
 *
 * The fields live on the fixed image's frame widened by FieldMargin mm on every side (none by
 * default): ITK's SyN holds every field's outermost voxels at zero, which on the fixed frame itself
 * pins the mapping wherever the head reaches the edge of the image. A margin of 10 mm lowers the
 * error of a same-contrast pair but, without a moving mask, lets the fields' margin see the moving
 * image's zero padding, which misleads an inverted-contrast pair; hence no margin by default.
 *
 * The result (GetTransform(), also GetDisplacementFieldTransform()) is a displacement field
 * transform on the finest (widened) grid that maps fixed points onto moving points, with its
 * inverse field; it maps points outside its grid unchanged. After the run the field is checked
 * for folding on the fixed image's grid: GetMinimumJacobianDeterminant() is the smallest Jacobian
 * determinant of x + u(x) there, GetNumberOfFoldedVoxels() the number of voxels where it is not
 * positive, and GetLevelRecords() gives each level's iterations, last metric value and whether it
 * converged.
 *
 * Masks (SetFixedImageMask(), SetMovingImageMask()) limit the metric to the points inside them;
 * each is read in the physical space of the image it goes with, as the method receives it.
 *
 * The method invokes a ProgressEvent after every iteration; while it runs, GetCurrentLevel(),
 * GetCurrentIteration() and GetCurrentMetricValue() tell where it is.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT SyNDeformableRegistrationMethod : public RegistrationMethod<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(SyNDeformableRegistrationMethod);

  /** Standard class type aliases. */
  using Self = SyNDeformableRegistrationMethod;
  using Superclass = RegistrationMethod<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(SyNDeformableRegistrationMethod, RegistrationMethod);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using typename Superclass::ImagePointer;
  using typename Superclass::ImageType;
  using typename Superclass::TransformPointer;
  using typename Superclass::TransformType;

  using DisplacementFieldTransformType = DisplacementFieldTransform<double, ImageDimension>;
  using DisplacementFieldType = typename DisplacementFieldTransformType::DisplacementFieldType;
  using MetricType = MattesMutualInformationImageToImageMetricv4<ImageType, ImageType>;
  using SyNRegistrationType = SyNImageRegistrationMethod<ImageType, ImageType, DisplacementFieldTransformType>;
  using IterationsType = std::vector<unsigned int>;

  /** What one level of the last run did. */
  struct LevelRecord
  {
    unsigned int iterations{ 0 };
    double       metricValue{ 0.0 };
    bool         converged{ false };
  };
  using LevelRecordsType = std::vector<LevelRecord>;

  /** The method's name in the registration factory. */
  static constexpr const char * MethodName = "Deformable SyN";

  /** The stage's name in the progress lines, and the metric's class in the run record. */
  static constexpr const char * StageName = "SyN";
  static constexpr const char * MetricName = "MattesMutualInformationImageToImageMetricv4";

  /** Number of resolution levels. Default is 4. */
  itkSetClampMacro(NumberOfLevels, unsigned int, 1, 8);
  itkGetConstMacro(NumberOfLevels, unsigned int);

  /** Maximum iterations of each level, coarsest first; the last entry also serves any further
   * level. Default is 60, 40, 30, 20. */
  virtual void
  SetNumberOfIterations(const IterationsType & iterations);
  itkGetConstReferenceMacro(NumberOfIterations, IterationsType);

  /** Smallest voxel size, in mm, of the finest level's grid. Default is 3. */
  itkSetMacro(FinestSpacing, double);
  itkGetConstMacro(FinestSpacing, double);

  /** Largest update step of an iteration, in voxels of its level. Default is 0.25. */
  itkSetMacro(LearningRate, double);
  itkGetConstMacro(LearningRate, double);

  /** Variances, in voxels squared, of the Gaussian smoothing of the update and of the total
   * field. Defaults are 6 and 0.25. */
  itkSetMacro(GaussianSmoothingVarianceForTheUpdateField, double);
  itkGetConstMacro(GaussianSmoothingVarianceForTheUpdateField, double);
  itkSetMacro(GaussianSmoothingVarianceForTheTotalField, double);
  itkGetConstMacro(GaussianSmoothingVarianceForTheTotalField, double);

  /** Histogram bins of the mutual information. Default is 32. */
  itkSetClampMacro(NumberOfHistogramBins, unsigned int, 5, 256);
  itkGetConstMacro(NumberOfHistogramBins, unsigned int);

  /** Convergence test of every level: the slope of the metric over a window of iterations.
   * Defaults are 1e-7 and 10. */
  itkSetMacro(ConvergenceThreshold, double);
  itkGetConstMacro(ConvergenceThreshold, double);
  itkSetClampMacro(ConvergenceWindowSize, unsigned int, 2, 1000);
  itkGetConstMacro(ConvergenceWindowSize, unsigned int);

  /** Widening, in mm on every side, of the fixed image's frame on which the fields live. ITK's SyN
   * holds the fields' outermost voxels still; a margin keeps them off the image. With a margin and no
   * fixed mask, the metric keeps to the fixed image's extent. Default is 0 (see the class notes). */
  itkSetClampMacro(FieldMargin, double, 0.0, NumericTraits<double>::max());
  itkGetConstMacro(FieldMargin, double);

  /** The result of the last run, null before. */
  const DisplacementFieldTransformType *
  GetDisplacementFieldTransform() const
  {
    return dynamic_cast<const DisplacementFieldTransformType *>(this->GetOutput().GetPointer());
  }

  /** The folding check of the last run, on the fixed image's grid. */
  itkGetConstMacro(MinimumJacobianDeterminant, double);
  itkGetConstMacro(NumberOfFoldedVoxels, SizeValueType);

  /** Each level of the last run, coarsest first. */
  itkGetConstReferenceMacro(LevelRecords, LevelRecordsType);

  /** Where the run in progress is. */
  itkGetConstMacro(CurrentLevel, unsigned int);
  itkGetConstMacro(CurrentIteration, unsigned int);
  itkGetConstMacro(CurrentMetricValue, double);

  using ShrinkFactorsType = std::vector<FixedArray<unsigned int, ImageDimension>>;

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
  SyNDeformableRegistrationMethod();
  ~SyNDeformableRegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Configure ITK's SyN registration, run it and check the result for folding. */
  void
  GenerateData() override;

private:
  /** Turns ITK's warning display off for its lifetime, then back to what it was. */
  struct WarningsOff
  {
    WarningsOff()
      : m_WasOn(Object::GetGlobalWarningDisplay())
    {
      Object::GlobalWarningDisplayOff();
    }
    ~WarningsOff() { Object::SetGlobalWarningDisplay(m_WasOn); }
    WarningsOff(const WarningsOff &) = delete;
    WarningsOff &
    operator=(const WarningsOff &) = delete;

    const bool m_WasOn;
  };

  /** The grid (frame and region, no pixels) of the fixed image shrunk by the given factors. */
  ImagePointer
  LevelGrid(const FixedArray<unsigned int, ImageDimension> & factors);

  /** The fixed image's frame (no pixels) widened by FieldMargin mm on every side. */
  ImagePointer
  WidenedFixedFrame();

  using ExtentMaskType = ImageMaskSpatialObject<ImageDimension>;

  /** A mask of exactly the fixed image's extent. */
  typename ExtentMaskType::Pointer
  FixedExtentMask();

  /** The smallest Jacobian determinant and the count of non-positive ones on the fixed grid. */
  void
  CheckFolding(const DisplacementFieldTransformType * transform);

  unsigned int   m_NumberOfLevels{ 4 };
  IterationsType m_NumberOfIterations{ 60, 40, 30, 20 };
  double         m_FinestSpacing{ 3.0 };
  double         m_LearningRate{ 0.15 };
  double         m_GaussianSmoothingVarianceForTheUpdateField{ 6.0 };
  double         m_GaussianSmoothingVarianceForTheTotalField{ 0.25 };
  unsigned int   m_NumberOfHistogramBins{ 32 };
  double         m_FieldMargin{ 0.0 };
  ImagePointer   m_FieldDomain;
  double         m_ConvergenceThreshold{ 1e-7 };
  unsigned int   m_ConvergenceWindowSize{ 10 };

  double            m_MinimumJacobianDeterminant{ 1.0 };
  SizeValueType     m_NumberOfFoldedVoxels{ 0 };
  LevelRecordsType  m_LevelRecords;
  ShrinkFactorsType m_ShrinkFactors;

  unsigned int m_CurrentLevel{ 0 };
  unsigned int m_CurrentIteration{ 0 };
  double       m_CurrentMetricValue{ 0.0 };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkSyNDeformableRegistrationMethod.hxx"
#endif

#endif // itkSyNDeformableRegistrationMethod_h
