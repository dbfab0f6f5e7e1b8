/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRerozodarazaRudivuz_h
#define itkRerozodarazaRudivuz_h

#include "itkGeneralTransform.h"
#include "itkImage.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkProcessObject.h"
#include "itkRegistrationMethod.h"
#include "itkTransform.h"
#include "itkTransformToDisplacementFieldFilter.h"
#include "itkVector.h"

#include <map>

namespace itk
{
/** \class RerozodarazaRudivuz
 * \brief Registration factory: holds two images, a registry of registration methods and the
 * composed transform that the applied methods build up.
 *
 * The fixed image is pipeline input 0 and the moving image pipeline input 1; both are handed on
 * to every registered method. ApplyRegistrationMethod() runs a method on the fixed image and on
 * the factory's output (the moving image carried through every transform found so far) and
 * pushes the method's transform onto the GeneralTransform; Undo() and Redo() move the newest
 * transform between the stack and the redo list.
 *
 * The single output is an image of type TImage whose grid is that of the fixed image
 * (UseFixedImage On) or of the moving image. This class does not know how to fill it:
 * GenerateData() always throws, and subclasses such as ImageRerozodarazaRudivuz provide the
 * resampled image.
 *
 * When the two images' frames (origin and direction) disagree and UseInnerTransformation is
 * On, the first application of a method installs a linear inner transform built from the two
 * frames as the bottom of the transform stack.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT RerozodarazaRudivuz : public ProcessObject
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(RerozodarazaRudivuz);

  /** Standard class type aliases. */
  using Self = RerozodarazaRudivuz;
  using Superclass = ProcessObject;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(RerozodarazaRudivuz, ProcessObject);

  static constexpr unsigned int ImageDimension = TImage::ImageDimension;

  using ImageType = TImage;
  using ImagePointer = typename ImageType::Pointer;
  using ImageConstPointer = typename ImageType::ConstPointer;

  using TransformType = Transform<double, ImageDimension, ImageDimension>;
  using TransformConstPointer = typename TransformType::ConstPointer;
  using GeneralTransformType = GeneralTransform<double, ImageDimension>;
  using GeneralTransformPointer = typename GeneralTransformType::Pointer;
  using LinearTransformType = MatrixOffsetTransformBase<double, ImageDimension, ImageDimension>;
  using LinearTransformPointer = typename LinearTransformType::Pointer;

  using RegistrationMethodType = RegistrationMethod<TImage>;
  using RegistrationMethodPointer = typename RegistrationMethodType::Pointer;
  using MethodIdType = unsigned int;
  using MethodMapType = std::map<MethodIdType, RegistrationMethodPointer>;

  using DisplacementFieldType = Image<Vector<double, ImageDimension>, ImageDimension>;
  using DisplacementFieldPointer = typename DisplacementFieldType::Pointer;
  using WarpedImageType = Image<unsigned char, ImageDimension>;
  using WarpedImagePointer = typename WarpedImageType::Pointer;

  using DataObjectPointerArraySizeType = typename Superclass::DataObjectPointerArraySizeType;

  /** Set the fixed image (pipeline input 0) and hand it to every registered method, in ascending
   * id order. Setting the image already held does nothing. */
  void
  SetFixedImage(ImageType * image);

  /** The fixed image, or null. */
  virtual ImageType *
  GetFixedImage()
  {
    return m_FixedImage.GetPointer();
  }

  /** Set the moving image (pipeline input 1) and hand it to every registered method, in
   * ascending id order. Setting the image already held does nothing. */
  void
  SetMovingImage(ImageType * image);

  /** The moving image, or null. */
  virtual ImageType *
  GetMovingImage()
  {
    return m_MovingImage.GetPointer();
  }

  /** The composed transform of every applied method. */
  virtual GeneralTransformType *
  GetGeneralTransform()
  {
    return m_GeneralTransform.GetPointer();
  }

  /** Initialize every registered method, in ascending id order, then Reset() the transform
   * history. */
  virtual void
  Initialize();

  /** True when both the fixed and the moving image are set. */
  virtual bool
  CheckInputs()
  {
    return m_FixedImage.IsNotNull() && m_MovingImage.IsNotNull();
  }

  /** Output 0 of the factory. */
  virtual ImageType *
  GetOutput()
  {
    return static_cast<ImageType *>(this->ProcessObject::GetOutput(0));
  }
  virtual const ImageType *
  GetOutput() const
  {
    return static_cast<const ImageType *>(this->ProcessObject::GetOutput(0));
  }

  /** The last transform given to SetInitialTransform(), or the inner transform installed by
   * ApplyRegistrationMethod(). */
  itkGetConstObjectMacro(InitialTransform, TransformType);

  /** Record a transform as the initial transform and push it onto the transform stack. A null
   * transform is ignored. */
  void
  SetInitialTransform(const TransformConstPointer & transform);

  /** Register a method under an id; throws if the id is taken. The method receives the
   * factory's images and its progress is relayed to the factory. */
  virtual void
  AddRegistrationMethod(MethodIdType id, RegistrationMethodPointer method);

  /** Unregister the method under an id; throws if there is none. */
  virtual void
  RemoveRegistrationMethod(MethodIdType id);

  /** Move the newest transform of the stack to the redo list. */
  virtual void
  Undo();

  /** Move the newest transform of the redo list back onto the stack. */
  virtual void
  Redo();

  /** Run the method under an id on the fixed image and the current output, and push the
   * transform it finds onto the stack. */
  virtual void
  ApplyRegistrationMethod(MethodIdType id);

  /** The method registered under an id, or null. */
  virtual RegistrationMethodPointer
  FindMethodById(MethodIdType id);

  /** The first method, in ascending id order, whose MethodName equals the given name, or null. */
  virtual RegistrationMethodPointer
  FindMethodByName(const char * name);

  /** Number of grid intervals across the image drawn by ExportWarpedImage(). Default is 16. */
  itkGetConstMacro(WarperGridSize, unsigned int);
  itkSetMacro(WarperGridSize, unsigned int);

  /** Bridge disagreeing image frames with the inner transform before the first method runs.
   * Default is On. */
  itkGetConstMacro(UseInnerTransformation, bool);
  itkSetMacro(UseInnerTransformation, bool);
  itkBooleanMacro(UseInnerTransformation);

  /** Take the output grid from the fixed image (On) or from the moving image (Off).
   * Default is On. */
  itkGetConstMacro(UseFixedImage, bool);
  itkSetMacro(UseFixedImage, bool);
  itkBooleanMacro(UseFixedImage);

  /** Empty the transform stack and the redo list. The initial transform stays recorded. */
  virtual void
  Reset();

  /** Read the fixed or the moving image from a file. */
  virtual void
  ReadFixedImage(const char * filename);
  virtual void
  ReadMovingImage(const char * filename);

  /** Write the output image, the flattened transform, the displacement field or the warped grid
   * image to a file. */
  virtual void
  WriteOutput(const char * filename);
  virtual void
  WriteGlobalLinearTransform(const char * filename);
  /** The displacement field is sampled and written a slab at a time where the file format writes an image
   * in pieces (MetaImage), so that the whole double-precision field is not held at once; other formats
   * receive it whole. The file's bytes are the same either way. */
  virtual void
  WriteGlobalDisplacementField(const char * filename);
  virtual void
  WriteWarpedImage(const char * filename);

  /** The composed transform flattened into one matrix-and-offset transform. */
  virtual LinearTransformPointer
  ExportGlobalLinearTransform();

  /** The composed transform sampled as a displacement field, T(x) - x at every voxel. */
  virtual DisplacementFieldPointer
  ExportGlobalDisplacementField();

  /** A grid image in the moving image's frame warped by the displacement field; null when the
   * warping fails. */
  virtual WarpedImagePointer
  ExportWarpedImage();

  /** Make the output the moving image itself instead of a resampled copy. Default is Off. */
  itkGetConstMacro(SkipResampling, bool);
  itkSetMacro(SkipResampling, bool);
  itkBooleanMacro(SkipResampling);

  /** True when SkipResampling is On but the two images' frames disagree. */
  virtual bool
  CheckForceResampling();

  /** True when the origins and the direction matrices of two images agree within an absolute
   * tolerance, element by element. A missing image agrees with nothing. */
  static bool
  CheckImagesConsistency(const ImageType * first, const ImageType * second, double tolerance);

  /** The linear transform built from the frames of the two images that bridges them. */
  static LinearTransformPointer
  GetTargetToSourceInnerTransform(ImageConstPointer fixedImage, ImageConstPointer movingImage);

  /** Output 0 is a new image; there is no other output. */
  using Superclass::MakeOutput;
  DataObjectPointer
  MakeOutput(DataObjectPointerArraySizeType idx) override;

  /** The output's requested region is left as it is. */
  void
  EnlargeOutputRequestedRegion(DataObject * output) override;

  /** Give the output the grid of the fixed image (UseFixedImage On) or of the moving image. */
  void
  GenerateOutputInformation() override;

protected:
  RerozodarazaRudivuz();
  ~RerozodarazaRudivuz() override = default;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

  /** Always throws: only subclasses can produce the output. */
  void
  GenerateData() override;

private:
  using DisplacementFieldSamplerType = TransformToDisplacementFieldFilter<DisplacementFieldType, double>;

  /** A sampler of the composed transform on the fixed image's grid (or, without both images, on the grid of
   * the field that the stack's one transform carries), its progress relayed to this object's. */
  typename DisplacementFieldSamplerType::Pointer
  MakeGlobalDisplacementFieldSampler();

  /** Bytes of the field that WriteGlobalDisplacementField() samples and writes at a time, where the file
   * format writes an image in pieces. */
  static constexpr SizeValueType DisplacementFieldPieceBytes = 8u << 20u;

  ImagePointer            m_MovingImage;
  ImagePointer            m_FixedImage;
  GeneralTransformPointer m_GeneralTransform;
  TransformConstPointer   m_InitialTransform;

  unsigned int m_WarperGridSize{ 16 };
  bool         m_UseFixedImage{ true };
  bool         m_SkipResampling{ false };
  bool         m_UseInnerTransformation{ true };

  MethodMapType m_MethodMap;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkRerozodarazaRudivuz.hxx"
#endif

#endif // itkRerozodarazaRudivuz_h
