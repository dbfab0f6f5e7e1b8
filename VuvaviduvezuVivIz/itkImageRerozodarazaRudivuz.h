/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkImageRerozodarazaRudivuz_h
#define itkImageRerozodarazaRudivuz_h

#include "itkRerozodarazaRudivuz.h"

namespace itk
{
/** \class ImageRerozodarazaRudivuz
 * \brief Registration factory whose output is the moving image resampled through the composed
 * transform.
 *
 * The output is sampled, with linear interpolation, on the grid of the fixed image
 * (UseFixedImage On) or of the moving image; points that map outside the moving image are 0.
 * It is both the moving image that an applied registration method works on and the registered
 * image. With SkipResampling On the output is the moving image itself, sharing its buffer.
 *
 * Every regeneration prints "generating data for image factory" on the standard output.
 *
 * Two cases are computed the short way, with the same result: an empty stack sampled on the moving
 * image's own grid gives the moving image, so the output shares its buffer; a stack of
 * matrix-and-offset transforms is resampled through its flattened form.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT ImageRerozodarazaRudivuz : public RerozodarazaRudivuz<TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ImageRerozodarazaRudivuz);

  /** Standard class type aliases. */
  using Self = ImageRerozodarazaRudivuz;
  using Superclass = RerozodarazaRudivuz<TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(ImageRerozodarazaRudivuz, RerozodarazaRudivuz);

  using ImageType = typename Superclass::ImageType;
  using GeneralTransformType = typename Superclass::GeneralTransformType;

  /** True when the stack is not empty and holds only matrix-and-offset transforms (or nested stacks
   * of them), so that its flattened form maps every point as the stack does, within rounding. */
  static bool
  CanFlatten(const GeneralTransformType * stack);

  /** True when two images have the same regions, spacing, origin and direction. */
  static bool
  SameGrid(const ImageType * first, const ImageType * second);

protected:
  ImageRerozodarazaRudivuz() = default;
  ~ImageRerozodarazaRudivuz() override = default;

  /** Resample the moving image through the composed transform onto the output grid. */
  void
  GenerateData() override;
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkImageRerozodarazaRudivuz.hxx"
#endif

#endif // itkImageRerozodarazaRudivuz_h
