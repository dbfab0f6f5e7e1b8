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
#include "itkAffineTransform.h"
#include "itkCheckerBoardImageFilter.h"
#include "itkExtractImageFilter.h"
#include "itkIdentityTransform.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionConstIteratorWithIndex.h"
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


void
WriteImage(const ImageType * image, const std::string & fileName)
{
  auto writer = itk::ImageFileWriter<ImageType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(image);
  writer->Update();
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
  const auto &                      region = image->GetLargestPossibleRegion();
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
  const ImageType::Pointer          fixed = ReadImage(argv[0]);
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

  double                                             sum = 0.0;
  double                                             largest = 0.0;
  std::size_t                                        count = 0;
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
  extractor->SetDirectionCollapseToSubmatrix();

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
  std::cerr << "usage: regtool_case move FIXED MOVING IDEAL RX RY RZ TX TY TZ SX SY SZ\n"
               "       regtool_case score FIXED FOUND IDEAL [THRESHOLD]\n"
               "       regtool_case slices FIXED MOVING REGISTERED PREFIX\n";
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
