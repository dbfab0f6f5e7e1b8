/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolTestSupport_h
#define regtoolTestSupport_h

#include "itkAffineTransform.h"
#include "itkArray2D.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageMaskSpatialObject.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkProcessObject.h"
#include "itkTransform.h"

#include <functional>
#include <string>
#include <vector>

namespace regtool_test
{
using ImageType = itk::Image<float, 3>;

/** A fresh directory under the system's temporary directory, removed with everything in it. */
class TemporaryDirectory
{
public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &
  operator=(const TemporaryDirectory &) = delete;

  const std::string &
  Path() const
  {
    return m_Path;
  }

  /** The path of a file in this directory. */
  std::string
  File(const std::string & name) const
  {
    return m_Path + "/" + name;
  }

private:
  std::string m_Path;
};

/** How a child process ended and what it wrote, standard output and standard error apart. */
struct ProcessResult
{
  int         exitStatus{ -1 }; ///< -1 unless the process exited normally
  int         signal{ 0 };      ///< the signal that ended it, 0 when it exited
  bool        timedOut{ false };
  std::string standardOutput;
  std::string standardError;
};

/** Called with the child's process id and its standard error so far, each time more of it arrives. */
using StandardErrorWatcher = std::function<void(int processId, const std::string & standardError)>;

/** Runs a program with the given arguments (argument 0 is the program) in a working directory,
 * with an empty standard input; kills it after timeoutSeconds. */
ProcessResult
RunProcess(const std::vector<std::string> & arguments, const std::string & workingDirectory = ".",
           double timeoutSeconds = 120.0, const StandardErrorWatcher & watcher = nullptr);

/** Runs the regtool executable of this build with the given arguments. */
ProcessResult
RunRegtool(const std::vector<std::string> & arguments, const std::string & workingDirectory = ".",
           double timeoutSeconds = 300.0);

/** The lines of a text, split at each '\n'; a text ending with '\n' has no empty last line. */
std::vector<std::string>
SplitLines(const std::string & text);

/** The whole content of a file, or an empty string when it cannot be read. */
std::string
ReadFile(const std::string & path);

/** Writes the bytes to a file, replacing what it held. */
void
WriteBytes(const std::string & path, const std::string & bytes);

/** Whether anything (a file, a directory, ...) is at the path. */
bool
FileExists(const std::string & path);

/** Every transform of a transform file, in the file's order, with the matrix-and-offset transform that
 * regtool writes registered with the transform factory. */
std::vector<itk::Transform<double, 3, 3>::ConstPointer>
ReadTransforms(const std::string & path);

/** Every transform of a transform file, in the file's order, read with only the transform types the
 * factory already knows (stock ITK's, unless a reading above registered more). */
std::vector<itk::Transform<double, 3, 3>::ConstPointer>
ReadStockTransforms(const std::string & path);

/** Writes the transforms to one transform file, in the order given. */
void
WriteTransforms(const std::vector<const itk::TransformBaseTemplate<double> *> & transforms, const std::string & path);

/** Asserts that a run of regtool exited normally with status 0; `what` names the run in the failure. */
void
ExpectSucceeded(const ProcessResult & result, const std::string & what = std::string());

/** A physical point from its three coordinates. */
ImageType::PointType
Point(double x, double y, double z);

/** Runs the call and returns the itk::ExceptionObject it throws (a default one, after a test failure,
 * when it throws none). */
itk::ExceptionObject
CatchItkError(const std::function<void()> & call);

/** The description that ITK's exception macro gives an error of the object. */
std::string
ErrorText(const itk::Object * object, const std::string & text);

/** The rows of a shrink schedule, coarsest first, for comparison with a table of expected rows. */
std::vector<std::vector<unsigned int>>
ScheduleRows(const itk::Array2D<unsigned int> & schedule);

/** What an update that is meant to fail leaves behind: the exception it threw and what it printed. */
struct FailedUpdate
{
  bool        thrown{ false };
  std::string description;
  std::string location;
  std::string file;
  std::string standardOutput;
  std::string standardError;
};

/** Updates a process object with both standard streams captured, catching the itk::ExceptionObject. */
FailedUpdate
UpdateExpectingFailure(itk::ProcessObject * process);

/** A grid of side^3 voxels of the spacing given along every axis, its origin at (origin, origin, origin);
 * no voxels allocated. */
ImageType::Pointer
MakeCubeGrid(ImageType::SizeValueType side, double spacing, double origin);

/** A smooth 3-D phantom: a few Gaussian blobs of different sizes and intensities on a zero background,
 * placed asymmetrically so that no rotation or flip maps it onto itself. */
ImageType::Pointer
MakePhantom(const ImageType::SizeType & size, const ImageType::SpacingType & spacing,
            const ImageType::PointType & origin = ImageType::PointType(0.0));

/** MakePhantom with three smaller copies of itself (0.3 of the size) added off the centre. The copies put
 * structure away from the centre of rotation, so that mutual information also tells small rotations and
 * scalings apart, which the nearly spherical main blob of MakePhantom hardly does. */
ImageType::Pointer
MakeDetailedPhantom(const ImageType::SizeType & size, const ImageType::SpacingType & spacing,
                    const ImageType::PointType & origin = ImageType::PointType(0.0));

/** An image of 40 overlapping Gaussian blobs of 4 to 10 mm (heights drawn from a seeded generator) on a grey
 * of 40 inside a sphere that fills four fifths of the grid, zero outside: smooth grey values everywhere in
 * the object, as tissue gives. On the flat regions and sharp edges of MakePhantom, a deformable stage can
 * raise the mutual information by sliding a flat region along itself, away from the true mapping. */
ImageType::Pointer
MakeBlobs(const ImageType::SizeType & size, const ImageType::SpacingType & spacing);

/** The known smooth displacement of the deformable cases, up to 2.5 mm: one slow wave along each axis, of a
 * wavelength of 60 mm. */
itk::Vector<double, 3>
KnownSmoothDisplacement(const ImageType::PointType & point);

/** Mean distance, over the points, between x and the point that the found mapping followed by the known
 * smooth displacement gives: 0 when the mapping undoes y -> y + d(y) exactly. */
double
MeanSmoothFieldRecoveryError(const itk::Transform<double, 3, 3> &      found,
                             const std::vector<ImageType::PointType> & points);

/** KnownSmoothDisplacement sampled on an image's grid. */
itk::Image<itk::Vector<double, 3>, 3>::Pointer
SampleKnownSmoothField(const ImageType * grid);

/** A mask on an image's grid with every voxel inside (value 1) or none (0). */
itk::ImageMaskSpatialObject<3>::Pointer
MakeUniformMask(const ImageType * grid, unsigned char value);

/** The known misalignment of the affine end-to-end cases: a scale of 3 %, a rotation of 4 degrees about z
 * and a shift of (2, -1.5, 1) mm, about the centre given. */
itk::AffineTransform<double, 3>::Pointer
KnownAffineAbout(const ImageType::PointType & centre);

/** Writes an image of any dimension whose voxels count up from 0, through ITK's IO factories. */
template <unsigned int VDimension>
void
WriteRampImage(const std::string & path, unsigned int sideLength)
{
  using RampImageType = itk::Image<float, VDimension>;
  auto                             image = RampImageType::New();
  typename RampImageType::SizeType size;
  size.Fill(sideLength);
  image->SetRegions(size);
  image->Allocate();
  float                                            value = 0.0f;
  itk::ImageRegionIteratorWithIndex<RampImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    it.Set(value);
    value += 1.0f;
  }
  auto writer = itk::ImageFileWriter<RampImageType>::New();
  writer->SetFileName(path);
  writer->SetInput(image);
  writer->Update();
}

/** Reads an image file through ITK's IO factories, converting its voxels to TImage's pixel type. */
template <typename TImage = ImageType>
typename TImage::Pointer
ReadImage(const std::string & path)
{
  return itk::ReadImage<TImage>(path);
}

/** Writes a 3-D float image through ITK's IO factories. */
void
WriteImage(const ImageType * image, const std::string & path);

/** The image resampled through a transform onto the grid of a reference image: the output voxel at
 * point x takes the input's linearly interpolated value at transform(x), 0 outside the input. Only
 * the reference's geometry is read. */
ImageType::Pointer
ResampleImage(const ImageType * image, const itk::Transform<double, 3, 3> * transform, const ImageType * reference);

/** How far apart two mappings put the points of an image grid: the mean and the largest Euclidean
 * distance, in physical units, between first(x) and second(x) over the voxels x of the grid. */
struct MappingDistance
{
  double mean{ 0.0 };
  double maximum{ 0.0 };
};

MappingDistance
MeasureMappingDistance(const itk::Transform<double, 3, 3> * first, const itk::Transform<double, 3, 3> * second,
                       const ImageType * grid);

/** The physical points of the image's voxels whose value is not below the level, in the image's order. */
std::vector<ImageType::PointType>
PointsNotBelow(const ImageType * image, float level);
} // namespace regtool_test

#endif // regtoolTestSupport_h
