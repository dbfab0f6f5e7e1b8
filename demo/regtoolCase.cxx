/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool_case: makes and scores registration cases with a known answer, for the demo and the benchmark.
//
//   regtool_case move FIXED MOVING IDEAL RX RY RZ TX TY TZ SX SY SZ
//       MOVING = FIXED carried by the affine IDEAL (rotations in degrees about x, y, z, translation in mm,
//       scale factors, all about the image centre); IDEAL maps fixed points onto moving points, as the
//       transform regtool writes does.
//   regtool_case score FIXED FOUND IDEAL [THRESHOLD]
//       mean and largest distance in mm between FOUND(x) and IDEAL(x) over the voxels x of FIXED brighter
//       than THRESHOLD (default: a tenth of the brightest voxel); FOUND "identity" scores the unregistered pair.
//   regtool_case slices FIXED MOVING REGISTERED PREFIX
//       mid-axial slices as 8-bit PNG: PREFIX-fixed.png, -moving.png, -registered.png, -checkerboard.png.
//   regtool_case resample IN OUT NX NY NZ
//       IN resampled (linear interpolation) to NX x NY x NZ voxels over the same physical extent.
//   regtool_case regrid IN OUT NX NY NZ SX SY SZ
//       IN resampled (linear interpolation) onto NX x NY x NZ voxels of SX x SY x SZ mm about IN's centre.
//   regtool_case crop IN OUT X0 Y0 Z0 NX NY NZ
//       the NX x NY x NZ voxels of IN from index (X0, Y0, Z0) on, where they were in physical space: a scan
//       with a smaller field of view.
//   regtool_case phantom OUT N
//       a synthetic head-like phantom of N x N x N voxels over a 256 mm cube: nested soft-edged ellipsoids of
//       distinct intensities under a slow texture.
//   regtool_case contrast IN OUT SIGMA SEED
//       IN with inverted contrast (brightest - value) plus Gaussian noise of standard deviation SIGMA, drawn
//       from SEED: a pair that only a multi-modal metric can register.
//   regtool_case compare FIRST SECOND
//       largest absolute voxel difference of two images on the same grid, and how many voxels differ.
//   regtool_case iofloor FIXED MOVING OUT [TRANSFORM]
//       reads FIXED and MOVING as float images and writes MOVING to OUT, and an identity matrix-and-offset
//       transform to TRANSFORM when given: the input and output work that any registration of the pair
//       must do at least.
//   regtool_case warp FIXED MOVING FIELD LABELS RX RY RZ TX TY TZ SX SY SZ AMPLITUDE WAVELENGTH SEED
//       MOVING = FIXED carried by the known mapping T(x) = A(x + d(x)): A the affine of "move", d a smooth
//       field of sines (wavelength WAVELENGTH mm, random directions and phases from SEED) scaled so that its
//       largest length over the head is AMPLITUDE mm. FIELD holds T(x) - x on the fixed grid (the form of
//       regtool's -O); LABELS-fixed.mha is a 4-class Otsu split of FIXED and LABELS-moving.mha the same
//       labels carried by T. Prints the field's largest gradient norm (below 1: T is invertible).
//   regtool_case fielderror FIXED FOUND TRUE
//       mean and largest length of FOUND(x) - TRUE(x), two displacement fields (FOUND "identity": zero), over
//       the voxels x of FIXED brighter than a tenth of its brightest (the head).
//   regtool_case dice FIXEDLABELS MOVINGLABELS FOUND
//       the moving labels pulled back through the displacement field FOUND (nearest label at x + u(x)) against
//       the fixed labels: the Dice overlap of each label and their mean.
//   regtool_case jacobian FIELD
//       smallest Jacobian determinant of x + u(x) over the field's grid and the number of voxels where it is
//       not positive (folded).
//   regtool_case picture FIXED FIELD OUT.png
//       mid-axial slice: a grid of 8 mm drawn on the moving grid (taken to be FIXED's) pulled back through FIELD
//       onto FIXED (left),
//       beside the Jacobian determinant of the mapping (right; black 0.5 or below, mid-grey 1, white 1.5 or
//       above).
#include "itkAffineTransform.h"
#include "itkCheckerBoardImageFilter.h"
#include "itkDisplacementFieldJacobianDeterminantFilter.h"
#include "itkExtractImageFilter.h"
#include "itkIdentityTransform.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkIntensityWindowingImageFilter.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkMinimumMaximumImageCalculator.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkOtsuMultipleThresholdsImageFilter.h"
#include "itkRegionOfInterestImageFilter.h"
#include "itkResampleImageFilter.h"
#include "itkRescaleIntensityImageFilter.h"
#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"
#include "itkVectorLinearInterpolateImageFunction.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>

namespace
{
using ImageType = itk::Image<float, 3>;
using SliceType = itk::Image<unsigned char, 2>;
using TransformType = itk::Transform<double, 3, 3>;
using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;
using AffineTransformType = itk::AffineTransform<double, 3>;

template <typename TImage = ImageType>
typename TImage::Pointer
ReadImage(const std::string & fileName)
{
  typename TImage::Pointer image = itk::ReadImage<TImage>(fileName);
  image->DisconnectPipeline();
  return image;
}

TransformType::ConstPointer
ReadTransform(const std::string & fileName)
{
  itk::TransformFactory<LinearTransformType>::RegisterTransform();
  auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(fileName);
  reader->Update();
  if (reader->GetTransformList()->empty())
  {
    throw std::runtime_error(fileName + " holds no transform");
  }
  const auto * transform = dynamic_cast<const TransformType *>(reader->GetTransformList()->front().GetPointer());
  if (transform == nullptr)
  {
    throw std::runtime_error(fileName + " does not hold a 3-D transform");
  }
  return transform;
}

ImageType::PointType
PhysicalCentre(const ImageType * image)
{
  const auto &                    region = image->GetLargestPossibleRegion();
  itk::ContinuousIndex<double, 3> centre;
  for (unsigned int d = 0; d < 3; ++d)
  {
    centre[d] = region.GetIndex()[d] + (region.GetSize()[d] - 1) / 2.0;
  }
  ImageType::PointType point;
  image->TransformContinuousIndexToPhysicalPoint(centre, point);
  return point;
}

/** Calls the visitor with the physical point of every voxel of the image brighter than the threshold. */
template <typename TVisitor>
void
VisitPointsAbove(const ImageType * image, double threshold, TVisitor && visit)
{
  itk::ImageRegionConstIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() > threshold)
    {
      ImageType::PointType point;
      image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      visit(point);
    }
  }
}

/** Prints the number of voxels of the image brighter than the threshold and the mean and largest error (in
 * mm) that errorAt gives at their points. */
template <typename TError>
void
PrintErrorAbove(const ImageType * image, double threshold, TError && errorAt)
{
  double      sum = 0.0;
  double      largest = 0.0;
  std::size_t count = 0;
  VisitPointsAbove(image, threshold,
                   [&](const ImageType::PointType & point)
                   {
                     const double error = errorAt(point);
                     sum += error;
                     largest = std::max(largest, error);
                     ++count;
                   });
  if (count == 0)
  {
    throw std::runtime_error("no voxel of the fixed image is brighter than the threshold");
  }
  std::printf("voxels %zu mean_error_mm %.4f max_error_mm %.4f\n", count, sum / count, largest);
}

/** The affine of nine words (rotations in degrees about x, y, z, translation in mm, scale factors) about the
 * centre of the image. */
AffineTransformType::Pointer
MakeAffine(const ImageType * image, char ** words)
{
  double values[9];
  for (int i = 0; i < 9; ++i)
  {
    values[i] = std::atof(words[i]);
  }
  constexpr double degree = 3.14159265358979323846 / 180.0;

  auto affine = AffineTransformType::New();
  affine->SetCenter(PhysicalCentre(image));
  affine->Scale(AffineTransformType::OutputVectorType(values + 6));
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    AffineTransformType::OutputVectorType direction(0.0);
    direction[axis] = 1.0;
    affine->Rotate3D(direction, values[axis] * degree);
  }
  affine->Translate(AffineTransformType::OutputVectorType(values + 3));
  return affine;
}

int
Move(char ** argv)
{
  const ImageType::Pointer           fixed = ReadImage(argv[0]);
  const AffineTransformType::Pointer ideal = MakeAffine(fixed, argv + 3);

  // The moving image takes at y the fixed image's value at ideal^-1(y), so that moving(ideal(x)) = fixed(x).
  auto inverse = AffineTransformType::New();
  ideal->GetInverse(inverse);
  auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
  resampler->SetInput(fixed);
  resampler->SetTransform(inverse);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  resampler->UseReferenceImageOn();
  resampler->SetReferenceImage(fixed);
  resampler->Update();
  itk::WriteImage(resampler->GetOutput(), argv[1]);

  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(argv[2]);
  writer->SetInput(ideal);
  writer->Update();
  return EXIT_SUCCESS;
}

int
Score(int argc, char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  // "identity" scores the images as they are, before any registration.
  const TransformType::ConstPointer found = std::string(argv[1]) == "identity"
                                              ? TransformType::ConstPointer(itk::IdentityTransform<double, 3>::New())
                                              : ReadTransform(argv[1]);
  const TransformType::ConstPointer ideal = ReadTransform(argv[2]);
  double                            threshold = 0.0;
  if (argc > 3)
  {
    threshold = std::atof(argv[3]);
  }
  else
  {
    auto calculator = itk::MinimumMaximumImageCalculator<ImageType>::New();
    calculator->SetImage(fixed);
    calculator->ComputeMaximum();
    threshold = 0.1 * calculator->GetMaximum();
  }
  PrintErrorAbove(fixed, threshold,
                  [&](const ImageType::PointType & point)
                  { return found->TransformPoint(point).EuclideanDistanceTo(ideal->TransformPoint(point)); });
  return EXIT_SUCCESS;
}

SliceType::Pointer
MidSlice(const ImageType * image, float minimum, float maximum)
{
  ImageType::RegionType region = image->GetLargestPossibleRegion();
  ImageType::IndexType  start = region.GetIndex();
  ImageType::SizeType   size = region.GetSize();
  start[2] += static_cast<ImageType::IndexValueType>(size[2] / 2);
  size[2] = 0;
  region.SetIndex(start);
  region.SetSize(size);

  using FloatSliceType = itk::Image<float, 2>;
  auto extractor = itk::ExtractImageFilter<ImageType, FloatSliceType>::New();
  extractor->SetInput(image);
  extractor->SetExtractionRegion(region);
  extractor->SetDirectionCollapseToIdentity(); // a picture: only the pixels matter

  // One intensity window for every slice, so that the pictures compare.
  auto rescaler = itk::IntensityWindowingImageFilter<FloatSliceType, SliceType>::New();
  rescaler->SetInput(extractor->GetOutput());
  rescaler->SetWindowMinimum(minimum);
  rescaler->SetWindowMaximum(maximum);
  rescaler->SetOutputMinimum(0);
  rescaler->SetOutputMaximum(255);
  rescaler->Update();
  return rescaler->GetOutput();
}

int
Slices(char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  const ImageType::Pointer moving = ReadImage(argv[1]);
  const ImageType::Pointer registered = ReadImage(argv[2]);
  const std::string        prefix = argv[3];

  auto calculator = itk::MinimumMaximumImageCalculator<ImageType>::New();
  calculator->SetImage(fixed);
  calculator->Compute();
  const float minimum = calculator->GetMinimum();
  const float maximum = calculator->GetMaximum();

  const SliceType::Pointer fixedSlice = MidSlice(fixed, minimum, maximum);
  const SliceType::Pointer registeredSlice = MidSlice(registered, minimum, maximum);
  itk::WriteImage(fixedSlice, prefix + "-fixed.png");
  itk::WriteImage(MidSlice(moving, minimum, maximum), prefix + "-moving.png");
  itk::WriteImage(registeredSlice, prefix + "-registered.png");

  // The registered slice lies on the moving image's grid; the demo's two images share one grid.
  registeredSlice->CopyInformation(fixedSlice);
  auto checkerboard = itk::CheckerBoardImageFilter<SliceType>::New();
  checkerboard->SetInput1(fixedSlice);
  checkerboard->SetInput2(registeredSlice);
  checkerboard->SetCheckerPattern(itk::CheckerBoardImageFilter<SliceType>::PatternArrayType(8));
  checkerboard->Update();
  itk::WriteImage(checkerboard->GetOutput(), prefix + "-checkerboard.png");
  return EXIT_SUCCESS;
}

/** Writes the image resampled (linear interpolation) onto a grid of its own direction. */
void
WriteResampled(const ImageType * input, const ImageType::SizeType & size, const ImageType::SpacingType & spacing,
               const ImageType::PointType & origin, const std::string & fileName)
{
  auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
  resampler->SetInput(input);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  resampler->SetSize(size);
  resampler->SetOutputSpacing(spacing);
  resampler->SetOutputOrigin(origin);
  resampler->SetOutputDirection(input->GetDirection());
  resampler->Update();
  itk::WriteImage(resampler->GetOutput(), fileName);
}

int
Resample(char ** argv)
{
  const ImageType::Pointer input = ReadImage(argv[0]);
  const auto &             inputSize = input->GetLargestPossibleRegion().GetSize();
  ImageType::SizeType      size;
  ImageType::SpacingType   spacing;
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d] = static_cast<ImageType::SizeValueType>(std::atol(argv[2 + d]));
    if (size[d] == 0)
    {
      throw std::runtime_error("every size must be at least 1");
    }
    spacing[d] = input->GetSpacing()[d] * static_cast<double>(inputSize[d]) / static_cast<double>(size[d]);
  }
  // The first voxel's outer corner stays where it was: the new grid covers the same extent.
  itk::ContinuousIndex<double, 3> firstCorner;
  for (unsigned int d = 0; d < 3; ++d)
  {
    firstCorner[d] = input->GetLargestPossibleRegion().GetIndex()[d] - 0.5;
  }
  ImageType::PointType corner;
  input->TransformContinuousIndexToPhysicalPoint(firstCorner, corner);
  ImageType::PointType origin = corner;
  for (unsigned int d = 0; d < 3; ++d)
  {
    for (unsigned int e = 0; e < 3; ++e)
    {
      origin[d] += input->GetDirection()[d][e] * 0.5 * spacing[e];
    }
  }

  WriteResampled(input, size, spacing, origin, argv[1]);
  return EXIT_SUCCESS;
}

/** IN resampled onto a grid of NX x NY x NZ voxels of SX x SY x SZ mm with IN's direction, centred on IN's
 * centre: a scan of the same head at another resolution or field of view. */
int
Regrid(char ** argv)
{
  const ImageType::Pointer input = ReadImage(argv[0]);
  ImageType::SizeType      size;
  ImageType::SpacingType   spacing;
  for (unsigned int d = 0; d < 3; ++d)
  {
    size[d] = static_cast<ImageType::SizeValueType>(std::atol(argv[2 + d]));
    spacing[d] = std::atof(argv[5 + d]);
    if (size[d] == 0 || !(spacing[d] > 0.0))
    {
      throw std::runtime_error("every size must be at least 1 and every spacing positive");
    }
  }
  ImageType::PointType origin = PhysicalCentre(input);
  for (unsigned int d = 0; d < 3; ++d)
  {
    for (unsigned int e = 0; e < 3; ++e)
    {
      origin[d] -= input->GetDirection()[d][e] * spacing[e] * (static_cast<double>(size[e]) - 1.0) / 2.0;
    }
  }

  WriteResampled(input, size, spacing, origin, argv[1]);
  return EXIT_SUCCESS;
}

int
Phantom(char ** argv)
{
  const long side = std::atol(argv[1]);
  if (side < 8)
  {
    throw std::runtime_error("the phantom needs at least 8 voxels a side");
  }
  constexpr double extent = 256.0;
  auto             image = ImageType::New();
  image->SetRegions(
    ImageType::SizeType{ { static_cast<ImageType::SizeValueType>(side), static_cast<ImageType::SizeValueType>(side),
                           static_cast<ImageType::SizeValueType>(side) } });
  image->SetSpacing(extent / static_cast<double>(side));
  image->SetOrigin(-0.5 * extent + 0.5 * extent / static_cast<double>(side));
  image->Allocate();

  // Ellipsoids painted in order, later ones over earlier ones: centre and semi-axes in mm, intensity.
  struct Ellipsoid
  {
    double centre[3];
    double axes[3];
    float  intensity;
  };
  // clang-format off
  const Ellipsoid ellipsoids[] = {
    { {   0.0,   0.0,   0.0 }, { 90.0, 110.0, 80.0 }, 60.0f  }, // head
    { {   0.0,   0.0,   4.0 }, { 82.0, 102.0, 72.0 }, 20.0f  }, // fluid
    { {   0.0,   0.0,   6.0 }, { 76.0,  96.0, 66.0 }, 120.0f }, // tissue
    { { -28.0,  10.0,  10.0 }, { 14.0,  30.0, 18.0 }, 200.0f }, // left and right bright bodies
    { {  30.0,  -8.0,  12.0 }, { 12.0,  26.0, 22.0 }, 170.0f },
    { {   4.0,  42.0, -14.0 }, { 20.0,  12.0, 10.0 }, 240.0f },
    { {  -6.0, -50.0,  20.0 }, { 10.0,  16.0, 12.0 }, 80.0f  },
    { {  12.0,  20.0,  38.0 }, {  8.0,   8.0, 14.0 }, 30.0f  },
  };
  // clang-format on
  constexpr double edge = 2.0; // mm over which an edge rises: soft edges give smooth metric values

  itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    double value = 0.0;
    for (const auto & ellipsoid : ellipsoids)
    {
      double radius = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double u = (point[d] - ellipsoid.centre[d]) / ellipsoid.axes[d];
        radius += u * u;
      }
      // Signed distance to the surface, roughly in mm, then a smooth step across it.
      const double distance = (std::sqrt(radius) - 1.0) * ellipsoid.axes[0];
      const double weight = 1.0 / (1.0 + std::exp(distance / (0.25 * edge)));
      value = (1.0 - weight) * value + weight * ellipsoid.intensity;
    }
    // A slow texture inside the head, different along each axis, so that no rotation maps the phantom
    // onto itself.
    const double texture =
      1.0 + 0.15 * std::sin(point[0] / 9.0 + 0.4) * std::sin(point[1] / 13.0 - 0.7) * std::sin(point[2] / 7.0 + 1.1);
    it.Set(static_cast<float>(value * texture));
  }
  itk::WriteImage(image, argv[0]);
  return EXIT_SUCCESS;
}

int
Contrast(char ** argv)
{
  const ImageType::Pointer         image = ReadImage(argv[0]);
  const double                     sigma = std::atof(argv[2]);
  std::mt19937                     generator(static_cast<std::mt19937::result_type>(std::atol(argv[3])));
  std::normal_distribution<double> noise(0.0, sigma);

  auto calculator = itk::MinimumMaximumImageCalculator<ImageType>::New();
  calculator->SetImage(image);
  calculator->ComputeMaximum();
  const double                        brightest = calculator->GetMaximum();
  itk::ImageRegionIterator<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<float>(brightest - it.Get() + noise(generator)));
  }
  itk::WriteImage(image, argv[1]);
  return EXIT_SUCCESS;
}

int
Compare(char ** argv)
{
  const ImageType::Pointer first = ReadImage(argv[0]);
  const ImageType::Pointer second = ReadImage(argv[1]);
  if (first->GetLargestPossibleRegion() != second->GetLargestPossibleRegion())
  {
    throw std::runtime_error("the two images have different regions");
  }
  double                                   largest = 0.0;
  std::size_t                              differing = 0;
  itk::ImageRegionConstIterator<ImageType> a(first, first->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<ImageType> b(second, second->GetLargestPossibleRegion());
  for (; !a.IsAtEnd(); ++a, ++b)
  {
    const double difference = std::abs(static_cast<double>(a.Get()) - static_cast<double>(b.Get()));
    largest = std::max(largest, difference);
    differing += difference > 0.0 ? 1 : 0;
  }
  std::printf("voxels %zu differing %zu largest_difference %g\n",
              static_cast<std::size_t>(first->GetLargestPossibleRegion().GetNumberOfPixels()), differing, largest);
  return EXIT_SUCCESS;
}

int
IoFloor(int argc, char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  const ImageType::Pointer moving = ReadImage(argv[1]);
  itk::WriteImage(moving, argv[2]);
  if (argc == 4)
  {
    // The transform file a registration writes: one matrix-and-offset transform (the identity here).
    auto transform = itk::MatrixOffsetTransformBase<double, 3, 3>::New();
    auto writer = itk::TransformFileWriterTemplate<double>::New();
    writer->SetInput(transform);
    writer->SetFileName(argv[3]);
    writer->Update();
  }
  std::printf("voxels %zu + %zu\n", static_cast<std::size_t>(fixed->GetLargestPossibleRegion().GetNumberOfPixels()),
              static_cast<std::size_t>(moving->GetLargestPossibleRegion().GetNumberOfPixels()));
  return EXIT_SUCCESS;
}

/** The voxels of IN in the region from index (X0, Y0, Z0) of size NX x NY x NZ, kept in place in physical
 * space. */
int
Crop(char ** argv)
{
  const ImageType::Pointer input = ReadImage(argv[0]);
  ImageType::RegionType    region;
  for (unsigned int d = 0; d < 3; ++d)
  {
    region.SetIndex(d, std::atol(argv[2 + d]));
    region.SetSize(d, static_cast<ImageType::SizeValueType>(std::atol(argv[5 + d])));
  }
  if (!input->GetLargestPossibleRegion().IsInside(region) || region.GetNumberOfPixels() == 0)
  {
    throw std::runtime_error("the crop region must be a non-empty part of the image");
  }
  auto cropper = itk::RegionOfInterestImageFilter<ImageType, ImageType>::New();
  cropper->SetInput(input);
  cropper->SetRegionOfInterest(region);
  cropper->Update();
  itk::WriteImage(cropper->GetOutput(), argv[1]);
  return EXIT_SUCCESS;
}

using FieldType = itk::Image<itk::Vector<float, 3>, 3>;
using LabelImageType = itk::Image<unsigned char, 3>;
using VectorType = itk::Vector<double, 3>;

/** A new image on the grid of the reference, its voxels not set. */
template <typename TImage>
typename TImage::Pointer
AllocateOnGrid(const ImageType * reference)
{
  auto image = TImage::New();
  image->CopyInformation(reference);
  image->SetRegions(reference->GetLargestPossibleRegion());
  image->Allocate();
  return image;
}

/** A tenth of the image's brightest voxel: above it is the head. */
float
HeadThreshold(const ImageType * image)
{
  auto calculator = itk::MinimumMaximumImageCalculator<ImageType>::New();
  calculator->SetImage(image);
  calculator->ComputeMaximum();
  return 0.1f * calculator->GetMaximum();
}

/** A smooth field of sines: each component the sum of two plane waves of one wavelength along random
 * directions, with random phases, about a centre. */
class SineField
{
public:
  SineField(const ImageType::PointType & centre, double wavelength, unsigned int seed)
    : m_Centre(centre)
    , m_WaveNumber(2.0 * 3.14159265358979323846 / wavelength)
  {
    std::mt19937                           generator(seed);
    std::normal_distribution<double>       normal(0.0, 1.0);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * 3.14159265358979323846);
    for (auto & wave : m_Waves)
    {
      double length = 0.0;
      for (auto & component : wave.direction)
      {
        component = normal(generator);
        length += component * component;
      }
      for (auto & component : wave.direction)
      {
        component /= std::sqrt(length);
      }
      wave.phase = phase(generator);
    }
  }

  void
  SetScale(double scale)
  {
    m_Scale = scale;
  }

  VectorType
  operator()(const ImageType::PointType & point) const
  {
    VectorType displacement(0.0);
    for (unsigned int n = 0; n < m_Waves.size(); ++n)
    {
      const Wave & wave = m_Waves[n];
      double       along = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        along += wave.direction[d] * (point[d] - m_Centre[d]);
      }
      displacement[n / 2] += m_Scale * std::sin(m_WaveNumber * along + wave.phase);
    }
    return displacement;
  }

  /** An upper bound of the norm of the field's gradient. */
  double
  GradientBound() const
  {
    return 2.0 * std::sqrt(3.0) * m_Scale * m_WaveNumber;
  }

private:
  struct Wave
  {
    std::array<double, 3> direction;
    double                phase;
  };
  ImageType::PointType m_Centre;
  double               m_WaveNumber;
  double               m_Scale{ 1.0 };
  std::array<Wave, 6>  m_Waves;
};

int
Warp(char ** argv)
{
  const ImageType::Pointer           fixed = ReadImage(argv[0]);
  const AffineTransformType::Pointer affine = MakeAffine(fixed, argv + 4);
  const double                       amplitude = std::atof(argv[13]);
  SineField                          field(PhysicalCentre(fixed), std::atof(argv[14]), std::atoi(argv[15]));
  auto                               inverseAffine = AffineTransformType::New();
  affine->GetInverse(inverseAffine);

  // Scaled so that the longest displacement over the head is the amplitude asked for.
  double longest = 0.0;
  VisitPointsAbove(fixed, HeadThreshold(fixed),
                   [&](const ImageType::PointType & point) { longest = std::max(longest, field(point).GetNorm()); });
  field.SetScale(longest > 0.0 ? amplitude / longest : 0.0);

  auto labeller = itk::OtsuMultipleThresholdsImageFilter<ImageType, LabelImageType>::New();
  labeller->SetInput(fixed);
  labeller->SetNumberOfThresholds(3);
  labeller->SetNumberOfHistogramBins(128);
  labeller->Update();
  const LabelImageType * fixedLabels = labeller->GetOutput();

  const auto trueField = AllocateOnGrid<FieldType>(fixed);
  const auto moving = AllocateOnGrid<ImageType>(fixed);
  const auto movingLabels = AllocateOnGrid<LabelImageType>(fixed);

  auto intensity = itk::LinearInterpolateImageFunction<ImageType, double>::New();
  intensity->SetInputImage(fixed);
  auto label = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
  label->SetInputImage(fixedLabels);
  itk::ImageRegionIteratorWithIndex<FieldType> it(trueField, trueField->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    fixed->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    ImageType::PointType mapped = affine->TransformPoint(point + field(point));
    FieldType::PixelType displacement;
    for (unsigned int d = 0; d < 3; ++d)
    {
      displacement[d] = static_cast<float>(mapped[d] - point[d]);
    }
    it.Set(displacement);

    // The moving voxel at y shows the fixed image at T^-1(y): x + d(x) = A^-1(y), solved by fixed-point
    // iteration, which contracts since the field's gradient is below 1.
    const ImageType::PointType target = inverseAffine->TransformPoint(point);
    ImageType::PointType       source = target;
    for (int iteration = 0; iteration < 60; ++iteration)
    {
      const ImageType::PointType next = target - field(source);
      const double               step = next.EuclideanDistanceTo(source);
      source = next;
      if (step < 1e-7)
      {
        break;
      }
    }
    itk::ContinuousIndex<double, 3> index;
    fixed->TransformPhysicalPointToContinuousIndex(source, index);
    const bool inside = intensity->IsInsideBuffer(index);
    moving->SetPixel(it.GetIndex(), inside ? static_cast<float>(intensity->EvaluateAtContinuousIndex(index)) : 0.0f);
    movingLabels->SetPixel(it.GetIndex(), inside ? label->EvaluateAtContinuousIndex(index) : 0);
  }
  itk::WriteImage(moving, argv[1]);
  itk::WriteImage(trueField, argv[2]);
  itk::WriteImage(fixedLabels, std::string(argv[3]) + "-fixed.mha");
  itk::WriteImage(movingLabels, std::string(argv[3]) + "-moving.mha");
  std::printf("largest_gradient_norm %.3f\n", field.GradientBound());
  return EXIT_SUCCESS;
}

/** A displacement field read from a file, or none for "identity". */
FieldType::Pointer
ReadFieldOrIdentity(const std::string & fileName)
{
  return fileName == "identity" ? FieldType::Pointer() : ReadImage<FieldType>(fileName);
}

/** Displacement of the field at a physical point, zero outside it or without a field. */
class FieldSampler
{
public:
  explicit FieldSampler(const FieldType * field)
  {
    if (field != nullptr)
    {
      m_Interpolator = InterpolatorType::New();
      m_Interpolator->SetInputImage(field);
    }
  }

  VectorType
  operator()(const ImageType::PointType & point) const
  {
    VectorType displacement(0.0);
    if (m_Interpolator && m_Interpolator->IsInsideBuffer(point))
    {
      const auto value = m_Interpolator->Evaluate(point);
      for (unsigned int d = 0; d < 3; ++d)
      {
        displacement[d] = value[d];
      }
    }
    return displacement;
  }

private:
  using InterpolatorType = itk::VectorLinearInterpolateImageFunction<FieldType, double>;
  InterpolatorType::Pointer m_Interpolator;
};

int
FieldError(char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  const FieldType::Pointer found = ReadFieldOrIdentity(argv[1]);
  const FieldType::Pointer known = ReadImage<FieldType>(argv[2]);
  const FieldSampler       foundAt(found);
  const FieldSampler       knownAt(known);
  PrintErrorAbove(fixed, HeadThreshold(fixed),
                  [&](const ImageType::PointType & point) { return (foundAt(point) - knownAt(point)).GetNorm(); });
  return EXIT_SUCCESS;
}

int
Dice(char ** argv)
{
  constexpr unsigned int        numberOfLabels = 4;
  const LabelImageType::Pointer fixedLabels = ReadImage<LabelImageType>(argv[0]);
  const LabelImageType::Pointer movingLabels = ReadImage<LabelImageType>(argv[1]);
  const FieldType::Pointer      found = ReadFieldOrIdentity(argv[2]);
  const FieldSampler            foundAt(found);
  auto                          label = itk::NearestNeighborInterpolateImageFunction<LabelImageType, double>::New();
  label->SetInputImage(movingLabels);
  std::array<double, numberOfLabels>                     both{};
  std::array<double, numberOfLabels>                     fixedCount{};
  std::array<double, numberOfLabels>                     pulledCount{};
  itk::ImageRegionConstIteratorWithIndex<LabelImageType> it(fixedLabels, fixedLabels->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    fixedLabels->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    const ImageType::PointType mapped = point + foundAt(point);
    const unsigned int pulled = label->IsInsideBuffer(mapped) ? static_cast<unsigned int>(label->Evaluate(mapped)) : 0;
    const unsigned int own = it.Get();
    if (own < numberOfLabels)
    {
      fixedCount[own] += 1.0;
    }
    if (pulled < numberOfLabels)
    {
      pulledCount[pulled] += 1.0;
    }
    if (own == pulled && own < numberOfLabels)
    {
      both[own] += 1.0;
    }
  }
  double mean = 0.0;
  std::printf("dice");
  std::string each;
  for (unsigned int n = 0; n < numberOfLabels; ++n)
  {
    const double total = fixedCount[n] + pulledCount[n];
    const double dice = total > 0.0 ? 2.0 * both[n] / total : 1.0;
    mean += dice / numberOfLabels;
    char text[32];
    std::snprintf(text, sizeof(text), " %.4f", dice);
    each += text;
  }
  std::printf(" mean %.4f labels%s\n", mean, each.c_str());
  return EXIT_SUCCESS;
}

/** The Jacobian determinant of x + u(x) at every voxel of a field. */
ImageType::Pointer
JacobianDeterminant(const FieldType * field)
{
  auto determinant = itk::DisplacementFieldJacobianDeterminantFilter<FieldType, float, ImageType>::New();
  determinant->SetInput(field);
  determinant->SetUseImageSpacing(true);
  determinant->Update();
  ImageType::Pointer result = determinant->GetOutput();
  result->DisconnectPipeline();
  return result;
}

int
Jacobian(char ** argv)
{
  const ImageType::Pointer determinant = JacobianDeterminant(ReadImage<FieldType>(argv[0]));
  double                   smallest = std::numeric_limits<double>::max();
  std::size_t              folded = 0;
  for (itk::ImageRegionConstIterator<ImageType> it(determinant, determinant->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    smallest = std::min(smallest, static_cast<double>(it.Get()));
    folded += it.Get() > 0.0f ? 0 : 1;
  }
  std::printf("jacobian min %.4f folded %zu\n", smallest, folded);
  return EXIT_SUCCESS;
}

int
Picture(char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  const FieldType::Pointer field = ReadImage<FieldType>(argv[1]);
  const ImageType::Pointer determinant = JacobianDeterminant(field);
  const FieldSampler       fieldAt(field);
  const auto &             size = fixed->GetLargestPossibleRegion().GetSize();
  const float              brightest = 10.0f * HeadThreshold(fixed);

  auto                picture = SliceType::New();
  SliceType::SizeType pictureSize = { { 2 * size[0], size[1] } };
  picture->SetRegions(pictureSize);
  picture->Allocate();
  constexpr double     gridStep = 8.0;
  ImageType::IndexType index;
  index[2] = static_cast<ImageType::IndexValueType>(size[2] / 2);
  for (index[1] = 0; index[1] < static_cast<ImageType::IndexValueType>(size[1]); ++index[1])
  {
    for (index[0] = 0; index[0] < static_cast<ImageType::IndexValueType>(size[0]); ++index[0])
    {
      ImageType::PointType point;
      fixed->TransformIndexToPhysicalPoint(index, point);
      // The grid is drawn in the moving image's voxels (the pair shares one grid): a line every 8 mm along
      // the slice's two index axes, whatever the direction matrix does with them.
      itk::ContinuousIndex<double, 3> mapped;
      fixed->TransformPhysicalPointToContinuousIndex(point + fieldAt(point), mapped);
      bool onLine = false;
      for (unsigned int d = 0; d < 2; ++d)
      {
        const double step = gridStep / fixed->GetSpacing()[d];
        const double offset = std::fmod(std::fabs(mapped[d]), step);
        onLine = onLine || offset < 0.5 || step - offset < 0.5;
      }
      const double background = 160.0 * std::min(1.0, fixed->GetPixel(index) / static_cast<double>(brightest));
      // The image is drawn with y up, as the slices of "slices" are.
      SliceType::IndexType left = { { index[0], static_cast<SliceType::IndexValueType>(size[1] - 1 - index[1]) } };
      SliceType::IndexType right = { { left[0] + static_cast<SliceType::IndexValueType>(size[0]), left[1] } };
      picture->SetPixel(left, onLine ? 255 : static_cast<unsigned char>(background));
      const double shade = std::min(1.0, std::max(0.0, determinant->GetPixel(index) - 0.5));
      picture->SetPixel(right, static_cast<unsigned char>(std::lround(255.0 * shade)));
    }
  }
  itk::WriteImage(picture, argv[2]);
  return EXIT_SUCCESS;
}

/** A subcommand: its name, the syntax of its arguments, how many arguments it takes, and what runs it (with
 * the number of arguments and the arguments after the name). */
struct Command
{
  const char * name;
  const char * syntax;
  int          fewestArguments;
  int          mostArguments;
  int (*run)(int argc, char ** argv);
};

// clang-format off
const Command commands[] = {
  { "move",       "FIXED MOVING IDEAL RX RY RZ TX TY TZ SX SY SZ", 12, 12, [](int, char ** a) { return Move(a); } },
  { "score",      "FIXED FOUND IDEAL [THRESHOLD]",                 3,  4,  Score },
  { "slices",     "FIXED MOVING REGISTERED PREFIX",                4,  4,  [](int, char ** a) { return Slices(a); } },
  { "resample",   "IN OUT NX NY NZ",                               5,  5,  [](int, char ** a) { return Resample(a); } },
  { "regrid",     "IN OUT NX NY NZ SX SY SZ",                      8,  8,  [](int, char ** a) { return Regrid(a); } },
  { "crop",       "IN OUT X0 Y0 Z0 NX NY NZ",                      8,  8,  [](int, char ** a) { return Crop(a); } },
  { "phantom",    "OUT N",                                         2,  2,  [](int, char ** a) { return Phantom(a); } },
  { "contrast",   "IN OUT SIGMA SEED",                             4,  4,  [](int, char ** a) { return Contrast(a); } },
  { "compare",    "FIRST SECOND",                                  2,  2,  [](int, char ** a) { return Compare(a); } },
  { "iofloor",    "FIXED MOVING OUT [TRANSFORM]",                  3,  4,  IoFloor },
  { "warp",       "FIXED MOVING FIELD LABELS RX RY RZ TX TY TZ SX SY SZ AMPLITUDE WAVELENGTH SEED",
                                                                   16, 16, [](int, char ** a) { return Warp(a); } },
  { "fielderror", "FIXED FOUND TRUE",                              3,  3,  [](int, char ** a) { return FieldError(a); } },
  { "dice",       "FIXEDLABELS MOVINGLABELS FOUND",                3,  3,  [](int, char ** a) { return Dice(a); } },
  { "jacobian",   "FIELD",                                         1,  1,  [](int, char ** a) { return Jacobian(a); } },
  { "picture",    "FIXED FIELD OUT.png",                           3,  3,  [](int, char ** a) { return Picture(a); } },
};
// clang-format on

int
Run(int argc, char ** argv)
{
  const std::string command = argc > 1 ? argv[1] : "";
  const int         numberOfArguments = argc - 2;
  for (const Command & candidate : commands)
  {
    if (command == candidate.name && numberOfArguments >= candidate.fewestArguments &&
        numberOfArguments <= candidate.mostArguments)
    {
      return candidate.run(numberOfArguments, argv + 2);
    }
  }
  const char * prefix = "usage: ";
  for (const Command & candidate : commands)
  {
    std::cerr << prefix << "regtool_case " << candidate.name << ' ' << candidate.syntax << '\n';
    prefix = "       ";
  }
  return EXIT_FAILURE;
}
} // namespace

int
main(int argc, char ** argv)
{
  int status = EXIT_FAILURE;
  try
  {
    status = Run(argc, argv);
  }
  catch (const std::exception & err)
  {
    std::cerr << "regtool_case: " << err.what() << std::endl;
  }
  // Same clean end as regtool: no static destructors after ITK's readers ran.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
