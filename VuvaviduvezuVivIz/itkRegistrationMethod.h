/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRegistrationMethod_h
#define itkRegistrationMethod_h

#include "itkArray2D.h"
#include "itkFixedArray.h"
#include "itkOptimizerParameters.h"
#include "itkProcessObject.h"
#include "itkSpatialObject.h"
#include "itkTransform.h"

namespace itk
{
/** \class RegistrationMethod
 * \brief Base of the registration methods that the registration factory holds and applies.
 *
 * A method is a pipeline node: the fixed image is input 0, the moving image input 1. Updating the
 * method runs the concrete registration in GenerateData(), which ends by storing the result with
 * SetTransform(); the factory reads it back with GetTransform(). Output 0 is an empty image of the
 * image type that only gives the pipeline a primary output: the method's result is its transform.
 *
 * The base class checks the inputs (Initialize()), writes the result transform to a file
 * (WriteTransform()) and derives an automatic multi-resolution shrink schedule from the fixed
 * image's size and spacing (GetOptimumSchedule()). Its own GenerateData() throws.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT RegistrationMethod : public ProcessObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(RegistrationMethod);

  /** Standard class type aliases. */
  using Self = RegistrationMethod;
  using Superclass = ProcessObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory; also defines CreateAnother(). */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(RegistrationMethod, ProcessObject);

  using ImageType = TImage;
  using ImagePointer = typename ImageType::Pointer;
  using TransformType = Transform<double, 3, 3>;
  using TransformPointer = typename TransformType::Pointer;
  using ParametersType = OptimizerParameters<double>;
  using ScheduleType = Array2D<unsigned int>;
  using MaskType = SpatialObject<3>;
  using MaskConstPointer = typename MaskType::ConstPointer;

  /** Set the fixed image, which also becomes pipeline input 0. The object is marked modified only
   * when the image changes. */
  virtual void
  SetFixedImage(ImageType * fixedImage);

  /** Get the fixed image (none until set). */
  itkGetObjectMacro(FixedImage, ImageType);

  /** Set the moving image, which also becomes pipeline input 1. The object is marked modified only
   * when the image changes. */
  virtual void
  SetMovingImage(ImageType * movingImage);

  /** Get the moving image (none until set). */
  itkGetObjectMacro(MovingImage, ImageType);

  /** Set/Get the result transform. Concrete methods store their result here at the end of a run;
   * Initialize() resets it to none. */
  itkSetObjectMacro(Transform, TransformType);
  itkGetObjectMacro(Transform, TransformType);

  /** Set the initial transform parameters. The array is copied and the object is always marked
   * modified, also when the value is unchanged. */
  virtual void
  SetInitialTransformParameters(const ParametersType & parameters);

  /** Get the initial transform parameters. Default is one element, 0. */
  itkGetConstReferenceMacro(InitialTransformParameters, ParametersType);

  /** Get the last transform parameters. Default is one element, 0. */
  itkGetConstReferenceMacro(LastTransformParameters, ParametersType);

  /** Check that both images are present and release the result transform of a previous run. */
  virtual void
  Initialize();

  /** Get the initial transform. No operation of the framework sets it. */
  itkGetConstObjectMacro(InitialTransform, TransformType);

  /** The method's output: its result transform (none before the first run). */
  virtual TransformPointer
  GetOutput() const;

  /** Write the result transform to a transform file whose format follows from the file name. Does
   * nothing when there is no result transform. */
  virtual void
  WriteTransform(const char * fileName);

  /** An automatic shrink schedule for the fixed image: one row per pyramid level, coarsest first,
   * one column per axis, the last row (1, 1, 1). Finely sampled axes are first coarsened until the
   * voxels are about cubic, then all axes are halved together; levels stop before an axis would
   * fall below minimumSize voxels, and at most maximumNumberOfLevels rows (the finest ones) are
   * returned. Without a fixed image the schedule is empty (0 x 0). Throws if minimumSize is 0 or
   * the fixed image has an empty axis. */
  virtual ScheduleType
  GetOptimumSchedule(unsigned int minimumSize, unsigned int maximumNumberOfLevels);

  /** Set/Get the region of the fixed image over which the metric is computed, in physical space: only
   * fixed points inside the mask count. Default is none (the whole image). */
  itkSetConstObjectMacro(FixedImageMask, MaskType);
  itkGetConstObjectMacro(FixedImageMask, MaskType);

  /** Set/Get the region of the moving image, in its physical space, that the metric may sample: fixed
   * points that the transform maps outside it do not count. Default is none (the whole image). */
  itkSetConstObjectMacro(MovingImageMask, MaskType);
  itkGetConstObjectMacro(MovingImageMask, MaskType);

  /** Set the last transform parameters; the object is marked modified only when they change. */
  itkSetMacro(LastTransformParameters, ParametersType);

  /** The method's name, by which the registration factory finds it. Default is "MethodSuperClass". */
  const char *
  GetMethodName() const
  {
    return m_MethodName;
  }

protected:
  RegistrationMethod();
  ~RegistrationMethod() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Runs the registration; concrete methods override it. This one throws. */
  void
  GenerateData() override;

  /** The placeholder output follows the geometry of the fixed image: request all of it, so that a
   * later run on a smaller fixed image does not keep a requested region outside the new image. */
  void
  EnlargeOutputRequestedRegion(DataObject * output) override;

  using AxisShrinkFactorsType = FixedArray<unsigned int, ImageType::ImageDimension>;

  /** The shrink factors that bring the image's voxels to about the given spacing in mm: on each axis the
   * nearest whole factor, at least 1, and at most the one that leaves smallestExtent voxels (1 on an axis
   * shorter than that). */
  static AxisShrinkFactorsType
  ShrinkFactorsForSpacing(const ImageType * image, double spacing, SizeValueType smallestExtent);

  /** Concrete methods name themselves in their constructor. The string is not copied: pass a
   * string literal. */
  void
  SetMethodName(const char * methodName)
  {
    m_MethodName = methodName;
  }

private:
  ImagePointer     m_MovingImage;
  ImagePointer     m_FixedImage;
  TransformPointer m_Transform;
  TransformPointer m_InitialTransform;
  ParametersType   m_InitialTransformParameters;
  ParametersType   m_LastTransformParameters;
  const char *     m_MethodName{ "MethodSuperClass" };
  MaskConstPointer m_FixedImageMask;
  MaskConstPointer m_MovingImageMask;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkRegistrationMethod.hxx"
#endif

#endif // itkRegistrationMethod_h
