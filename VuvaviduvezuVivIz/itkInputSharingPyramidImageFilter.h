/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkInputSharingPyramidImageFilter_h
#define itkInputSharingPyramidImageFilter_h

#include "itkRecursiveMultiResolutionPyramidImageFilter.h"

namespace itk
{
/** \class InputSharingPyramidImageFilter
 * \brief A RecursiveMultiResolutionPyramidImageFilter that computes the same levels with less
 * memory and fewer passes over the full-size images.
 *
 * With a downward-divisible schedule and shrinking by picking voxels (UseShrinkImageFilter On, the
 * recursive pyramid's default), each level is computed from the finer one by ITK's Gaussian
 * operator and shrink filter with the settings of ITK's recursive pyramid, and holds the same
 * values voxel for voxel, in the same frame; what differs is how the filters are driven:
 * - an unshrunk finest level shares the input's pixel buffer instead of a copy of it, and a
 *   shrunk finest level is computed straight from the input instead of from a copy;
 * - the separable smoothing (z, then y, then x, as ITK runs it) is followed along each axis at
 *   once by the picking along that axis, so that the later passes run over the voxels that are
 *   kept only, and an axis that does not shrink gets no pass (variance 0: every voxel unchanged);
 *   where the frames' rounding could make the picks differ from those of one shrink of all axes,
 *   the whole pyramid is computed by ITK's code (and its unshrunk finest level then shares the
 *   input's buffer);
 * - each pass is asked of ITK's filter one plane across the slowest axis at a time, so that no
 *   full-size smoothed image is held; along the slowest axis only the planes that are kept;
 * - the intermediate images are released as soon as the next step has read them.
 * Other schedules, and UseShrinkImageFilter Off, run ITK's own code.
 *
 * The levels must be used read-only, as the levels of a pyramid are: writing into a level that
 * shares the input's buffer would write into the input.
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
  static constexpr unsigned int ImageDimension = TImage::ImageDimension;
  using ImagePointer = typename ImageType::Pointer;
  using OffsetType = typename ImageType::OffsetType;
  using OffsetValueType = typename ImageType::OffsetValueType;
  using IndexValueType = typename ImageType::IndexValueType;
  using RegionType = typename ImageType::RegionType;
  using PixelType = typename ImageType::PixelType;
  using FactorsType = FixedArray<unsigned int, ImageDimension>;

protected:
  InputSharingPyramidImageFilter() = default;
  ~InputSharingPyramidImageFilter() override = default;

  /** The levels, computed as described above, or by ITK's code for the schedules it keeps. */
  void
  GenerateData() override;

  void
  PrintSelf(std::ostream & os, Indent indent) const override;

private:
  /** The levels of a downward-divisible schedule, from the finest to the coarsest; false when a level's
   * picks would differ from ITK's, which leaves the levels to ITK's code. */
  bool
  GenerateLevelsRecursively();

  /** Give every level that shares the input's buffer a buffer of its own again. */
  void
  UnshareLevels();

  /** Run the filter into the given level's buffer, over the level's requested region. */
  static void
  UpdateIntoOutput(ImageSource<ImageType> * filter, ImageType * output);

  /** After ITK's code: the unshrunk finest level on the input's buffer instead of a copy. */
  void
  ShareUnshrunkFinestLevel();

  /** One level from the finer one: smoothed along each shrinking axis and picked, into the output; null
   * when those picks would differ from ITK's. */
  ImagePointer
  SmoothAndShrink(const ImageType * finer, const FactorsType & factors, ImageType * output);

  /** The input smoothed along one axis and shrunk along it by the given factors, on the grid that
   * ShrinkImageFilter gives with those factors. */
  ImagePointer
  SmoothAndPickAlongAxis(ImageType * input, unsigned int axis, const FactorsType & axisFactors,
                         const ImageType * grid) const;

  /** Every factor-th voxel of the finer image along the axis, from the offset on, into the region of the
   * coarser one; the finer image holds the voxels at the same indices along every other axis. */
  static void
  PickAlongAxis(const ImageType * finer, ImageType * coarser, const RegionType & coarserRegion, unsigned int axis,
                IndexValueType factor, OffsetValueType offset);

  /** The offset of the voxels that ShrinkImageFilter picks from the finer image for the coarser one. */
  static OffsetType
  ShrinkOffset(const ImageType * finer, const ImageType * coarser, const FactorsType & factors);

  /** The input buffer that the finest level was last pointed to; only compared, never used. */
  const typename ImageType::PixelContainer * m_SharedPixelContainer{ nullptr };
};
} // end namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#  include "itkInputSharingPyramidImageFilter.hxx"
#endif

#endif // itkInputSharingPyramidImageFilter_h
