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
#include "itkAffineTransform.h"
#include "itkCheckerBoardImageFilter.h"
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
#include "itkResampleImageFilter.h"
#include "itkRescaleIntensityImageFilter.h"
#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace
{
using ImageType = itk::Image<float, 3>;
using SliceType = itk::Image<unsigned char, 2>;
using TransformType = itk::Transform<double, 3, 3>;
using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;
using AffineTransformType = itk::AffineTransform<double, 3>;

ImageType::Pointer
ReadImage(const std::string & fileName)
{
  auto reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(fileName);
  reader->Update();
  ImageType::Pointer image = reader->GetOutput();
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

int
Move(char ** argv)
{
  const ImageType::Pointer fixed = ReadImage(argv[0]);
  double                   values[9];
  for (int i = 0; i < 9; ++i)
  {
    values[i] = std::atof(argv[3 + i]);
  }
  constexpr double degree = 3.14159265358979323846 / 180.0;

  auto ideal = AffineTransformType::New();
  ideal->SetCenter(PhysicalCentre(fixed));
  ideal->Scale(AffineTransformType::OutputVectorType(values + 6));
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    AffineTransformType::OutputVectorType direction(0.0);
    direction[axis] = 1.0;
    ideal->Rotate3D(direction, values[axis] * degree);
  }
  ideal->Translate(AffineTransformType::OutputVectorType(values + 3));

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
  WriteImage(resampler->GetOutput(), argv[1]);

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

  double                                            sum = 0.0;
  double                                            largest = 0.0;
  std::size_t                                       count = 0;
  itk::ImageRegionConstIteratorWithIndex<ImageType> it(fixed, fixed->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    if (it.Get() <= threshold)
    {
      continue;
    }
    ImageType::PointType point;
    fixed->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    const double distance = found->TransformPoint(point).EuclideanDistanceTo(ideal->TransformPoint(point));
    sum += distance;
    largest = std::max(largest, distance);
    ++count;
  }
  if (count == 0)
  {
    throw std::runtime_error("no voxel of the fixed image is brighter than the threshold");
  }
  std::printf("voxels %zu mean_error_mm %.4f max_error_mm %.4f\n", count, sum / count, largest);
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

void
WriteSlice(const SliceType * slice, const std::string & fileName)
{
  auto writer = itk::ImageFileWriter<SliceType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(slice);
  writer->Update();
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
  WriteSlice(fixedSlice, prefix + "-fixed.png");
  WriteSlice(MidSlice(moving, minimum, maximum), prefix + "-moving.png");
  WriteSlice(registeredSlice, prefix + "-registered.png");

  // The registered slice lies on the moving image's grid; the demo's two images share one grid.
  registeredSlice->CopyInformation(fixedSlice);
  auto checkerboard = itk::CheckerBoardImageFilter<SliceType>::New();
  checkerboard->SetInput1(fixedSlice);
  checkerboard->SetInput2(registeredSlice);
  checkerboard->SetCheckerPattern(itk::CheckerBoardImageFilter<SliceType>::PatternArrayType(8));
  checkerboard->Update();
  WriteSlice(checkerboard->GetOutput(), prefix + "-checkerboard.png");
  return EXIT_SUCCESS;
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

  auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
  resampler->SetInput(input);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  resampler->SetSize(size);
  resampler->SetOutputSpacing(spacing);
  resampler->SetOutputOrigin(origin);
  resampler->SetOutputDirection(input->GetDirection());
  resampler->Update();
  WriteImage(resampler->GetOutput(), argv[1]);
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
  const auto &                    region = input->GetLargestPossibleRegion();
  itk::ContinuousIndex<double, 3> centreIndex;
  for (unsigned int d = 0; d < 3; ++d)
  {
    centreIndex[d] = region.GetIndex()[d] + (static_cast<double>(region.GetSize()[d]) - 1.0) / 2.0;
  }
  ImageType::PointType centre;
  input->TransformContinuousIndexToPhysicalPoint(centreIndex, centre);
  ImageType::PointType origin = centre;
  for (unsigned int d = 0; d < 3; ++d)
  {
    for (unsigned int e = 0; e < 3; ++e)
    {
      origin[d] -= input->GetDirection()[d][e] * spacing[e] * (static_cast<double>(size[e]) - 1.0) / 2.0;
    }
  }

  auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
  resampler->SetInput(input);
  resampler->SetInterpolator(itk::LinearInterpolateImageFunction<ImageType, double>::New());
  resampler->SetSize(size);
  resampler->SetOutputSpacing(spacing);
  resampler->SetOutputOrigin(origin);
  resampler->SetOutputDirection(input->GetDirection());
  resampler->Update();
  WriteImage(resampler->GetOutput(), argv[1]);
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
  WriteImage(image, argv[0]);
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
  WriteImage(image, argv[1]);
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
  WriteImage(moving, argv[2]);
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

int
Run(int argc, char ** argv)
{
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "move" && argc == 14)
  {
    return Move(argv + 2);
  }
  if (command == "score" && (argc == 5 || argc == 6))
  {
    return Score(argc - 2, argv + 2);
  }
  if (command == "slices" && argc == 6)
  {
    return Slices(argv + 2);
  }
  if (command == "resample" && argc == 7)
  {
    return Resample(argv + 2);
  }
  if (command == "regrid" && argc == 10)
  {
    return Regrid(argv + 2);
  }
  if (command == "phantom" && argc == 4)
  {
    return Phantom(argv + 2);
  }
  if (command == "contrast" && argc == 6)
  {
    return Contrast(argv + 2);
  }
  if (command == "compare" && argc == 4)
  {
    return Compare(argv + 2);
  }
  if (command == "iofloor" && (argc == 5 || argc == 6))
  {
    return IoFloor(argc - 2, argv + 2);
  }
  std::cerr << "usage: regtool_case move FIXED MOVING IDEAL RX RY RZ TX TY TZ SX SY SZ\n"
               "       regtool_case score FIXED FOUND IDEAL [THRESHOLD]\n"
               "       regtool_case slices FIXED MOVING REGISTERED PREFIX\n"
               "       regtool_case resample IN OUT NX NY NZ\n"
               "       regtool_case regrid IN OUT NX NY NZ SX SY SZ\n"
               "       regtool_case phantom OUT N\n"
               "       regtool_case contrast IN OUT SIGMA SEED\n"
               "       regtool_case compare FIRST SECOND\n"
               "       regtool_case iofloor FIXED MOVING OUT [TRANSFORM]\n";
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
