/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkInputSharingPyramidImageFilter_h
#define itkInputSharingPyramidImageFilter_h

#include "itkRecursiveMultiResolutionPyramidImageFilter.h"

namespace itk
{
/** \class InputSharingPyramidImageFilter
 * \brief A RecursiveMultiResolutionPyramidImageFilter whose unshrunk finest level shares the
 * input's pixels instead of holding a copy of them.
 *
 * When the schedule's last level has every shrink factor 1, ITK's recursive pyramid fills that
 * level with a copy of the input, and the coarser levels are smoothed from that copy. Every level
 * is computed exactly as there; afterwards the finest level gives its copy up and points to the
 * input's pixel buffer, whose values it held voxel for voxel. A registration that keeps both
 * pyramids while it runs (and its metric keeps them after) then holds one image less for each.
 *
 * The finest level must be used read-only, as the levels of a pyramid are: writing into it would
 * write into the input.
 *
 * \ingroup RegistrationFramework
 */
template <typename TImage>
class ITK_TEMPLATE_EXPORT InputSharingPyramidImageFilter
  : public RecursiveMultiResolutionPyramidImageFilter<TImage, TImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(InputSharingPyramidImageFilter);

  /** Standard class type aliases. */
  using Self = InputSharingPyramidImageFilter;
  using Superclass = RecursiveMultiResolutionPyramidImageFilter<TImage, TImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  /** Creation through the object factory. */
  itkNewMacro(Self);

  /** Run-time type information: GetNameOfClass(). */
  itkTypeMacro(InputSharingPyramidImageFilter, RecursiveMultiResolutionPyramidImageFilter);

  using ImageType = TImage;

protected:
  InputSharingPyramidImageFilter() = default;
  ~InputSharingPyramidImageFilter() override = default;

  /** The recursive pyramid's levels, then the finest level on the input's buffer when it is unshrunk. */
  void
  GenerateData() override;

private:
  /** The input buffer that the finest level was last pointed to; only compared, never used. */
  const typename ImageType::PixelContainer * m_SharedPixelContainer{ nullptr };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkInputSharingPyramidImageFilter.hxx"
#endif

#endif // itkInputSharingPyramidImageFilter_h
