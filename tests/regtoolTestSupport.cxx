/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

#include "itkIdentityTransform.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkResampleImageFilter.h"
#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <poll.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace regtool_test
{
namespace
{
// Removal is best effort: if fork fails or rm reports an error, nothing is thrown and nothing is
// said, which lets the destructor of TemporaryDirectory call it.
void
RemoveTree(const std::string & path)
{
  // The directory is ours and holds only what the tests wrote; `rm -r` spares us a tree walk.
  const pid_t child = fork();
  if (child == 0)
  {
    // The path goes to rm as one argument without a shell, so spaces and wildcards need no
    // quoting, and "--" keeps a leading dash from being read as an option.
    execlp("rm", "rm", "-rf", "--", path.c_str(), static_cast<char *>(nullptr));
    // Reached only when execlp fails. _exit ends the forked copy without running the test
    // program's exit handlers or flushing its duplicated output buffers.
    _exit(127);
  }
  if (child > 0)
  {
    int status = 0;
    // Waiting means rm has ended before the caller goes on, and it leaves no zombie process
    // behind.
    waitpid(child, &status, 0);
  }
}

/** Appends what is readable on the descriptor; closes it and sets it to -1 at end of file. */
void
Drain(int & descriptor, std::string & sink)
{
  char          buffer[65536];
  // One read per call, at most 64 KiB; what is left makes the next poll in RunProcess report the
  // descriptor again. The read could block on an idle pipe, so call this only after poll has
  // flagged it.
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  if (count > 0)
  {
    sink.append(buffer, static_cast<size_t>(count));
  }
  else if (count == 0 || (errno != EINTR && errno != EAGAIN))
  {
    // End of file or a real read error. EINTR and EAGAIN leave the descriptor open for another
    // round, and the -1 is what ends the loop in RunProcess.
    close(descriptor);
    descriptor = -1;
  }
}
} // namespace

TemporaryDirectory::TemporaryDirectory()
{
  const char *      base = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset, so the directory then goes under /tmp.
  std::string       pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/regtool-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer
  // instead of the string's c_str().
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
  {
    throw std::runtime_error("cannot create a temporary directory: " + std::string(std::strerror(errno)));
  }
  m_Path = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory()
{
  RemoveTree(m_Path);
}

// Runs arguments[0] as a child process and collects both output streams until the child's ends are
// closed or the time is up, then reaps it. The list must not be empty. execv does no PATH search,
// and a relative program path is resolved after the change to workingDirectory.
ProcessResult
RunProcess(const std::vector<std::string> & arguments, const std::string & workingDirectory, double timeoutSeconds,
           const StandardErrorWatcher & watcher)
{
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
  {
    throw std::runtime_error("cannot create pipes");
  }
  const pid_t child = fork();
  if (child < 0)
  {
    throw std::runtime_error("cannot fork");
  }
  if (child == 0)
  {
    // A child that reads standard input meets end of file at once instead of waiting on the
    // terminal of the test run.
    const int nullInput = open("/dev/null", O_RDONLY);
    dup2(nullInput, STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    if (chdir(workingDirectory.c_str()) != 0)
    {
      // 126 stands for a working directory that cannot be entered and 127, below, for a program
      // that cannot be started; both reach the caller as an ordinary exitStatus.
      _exit(126);
    }
    std::vector<char *> argv;
    for (const auto & argument : arguments)
    {
      // execv takes non-const pointers but does not modify the strings; they stay owned by
      // arguments.
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must give up its write ends: while it held them, the pipes would never reach end of
  // file and the loop below would run until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);

  ProcessResult result;
  int           descriptors[2] = { outPipe[0], errPipe[0] };
  // A steady clock keeps the limit unaffected by changes of the system time. Fractions of a second
  // count down to the millisecond: 1.5 becomes 1500 ms.
  const auto    deadline =
    std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000.0));
  // Both pipes are served in one loop because a child that fills one pipe blocks; reading the
  // streams one after the other could leave parent and child waiting for each other.
  while (descriptors[0] >= 0 || descriptors[1] >= 0)
  {
    const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0)
    {
      // The break leaves descriptors open for the loop further down to close, and waitpid then
      // collects the killed child. A timed-out result can therefore carry SIGKILL as its signal
      // too.
      result.timedOut = true;
      kill(child, SIGKILL);
      break;
    }
    pollfd polled[2];
    nfds_t count = 0;
    // Open descriptors are packed to the front, so after standard output has closed, standard
    // error sits in polled[0].
    for (int descriptor : descriptors)
    {
      if (descriptor >= 0)
      {
        polled[count++] = pollfd{ descriptor, POLLIN, 0 };
      }
    }
    if (poll(polled, count, static_cast<int>(remaining)) <= 0)
    {
      // Either the time ran out or a signal interrupted poll; the head of the loop works out the
      // remaining time afresh and decides.
      continue;
    }
    for (nfds_t i = 0; i < count; ++i)
    {
      // Any event counts, including the hang-up that poll reports unasked: Drain then reads end of
      // file and closes the descriptor.
      if (polled[i].revents == 0)
      {
        continue;
      }
      // The stream is told by descriptor value, not by position: with descriptors { -1, 7 },
      // polled[0].fd is 7, which differs from -1 and gives index 1, standard error.
      const int index = polled[i].fd == descriptors[0] ? 0 : 1;
      Drain(descriptors[index], index == 0 ? result.standardOutput : result.standardError);
      if (index == 1 && watcher)
      {
        // The watcher is handed all of standard error so far, not just the new piece, and is also
        // called when the stream ends. The child has not been reaped yet, so its process id is
        // still valid for a signal. Time spent here counts against the deadline.
        watcher(static_cast<int>(child), result.standardError);
      }
    }
  }
  for (int descriptor : descriptors)
  {
    if (descriptor >= 0)
    {
      close(descriptor);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Only one of exitStatus and signal is filled in; the other keeps the default of ProcessResult.
  if (WIFEXITED(status))
  {
    result.exitStatus = WEXITSTATUS(status);
  }
  else if (WIFSIGNALED(status))
  {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// The executable's path is put in front of the arguments, which is also the list the run record is
// expected to hold as its command line. No watcher is passed.
ProcessResult
RunRegtool(const std::vector<std::string> & arguments, const std::string & workingDirectory, double timeoutSeconds)
{
  std::vector<std::string> command{ REGTOOL_EXECUTABLE };
  command.insert(command.end(), arguments.begin(), arguments.end());
  return RunProcess(command, workingDirectory, timeoutSeconds);
}

// A final newline adds no empty line, while empty lines in between are kept: "a\n\nb\n" gives "a",
// "", "b", and an empty text gives no lines.
std::vector<std::string>
SplitLines(const std::string & text)
{
  std::vector<std::string> lines;
  std::istringstream       stream(text);
  std::string              line;
  while (std::getline(stream, line))
  {
    lines.push_back(line);
  }
  return lines;
}

// Bytes are taken as they are, without newline conversion. A file that cannot be opened gives an
// empty string, not an exception.
std::string
ReadFile(const std::string & path)
{
  std::ifstream      file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void
WriteBytes(const std::string & path, const std::string & bytes)
{
  std::ofstream(path, std::ios::binary) << bytes;
}

// True for anything stat can reach, directories included; a symbolic link is followed to its
// target.
bool
FileExists(const std::string & path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// Registers the general matrix-offset type first, so that the reader can create it from its name
// in a file. The registration holds for the whole process: a later ReadStockTransforms in the same
// process sees it as well.
std::vector<itk::Transform<double, 3, 3>::ConstPointer>
ReadTransforms(const std::string & path)
{
  itk::TransformFactory<itk::MatrixOffsetTransformBase<double, 3, 3>>::RegisterTransform();
  return ReadStockTransforms(path);
}

std::vector<itk::Transform<double, 3, 3>::ConstPointer>
ReadStockTransforms(const std::string & path)
{
  using TransformType = itk::Transform<double, 3, 3>;
  auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(path);
  reader->Update();
  std::vector<TransformType::ConstPointer> transforms;
  for (const auto & transform : *reader->GetTransformList())
  {
    // An entry that is not a 3-D transform in double precision becomes a null pointer, so the
    // result keeps the length and order of the file. The smart pointers keep the transforms alive
    // after the reader is gone.
    transforms.push_back(dynamic_cast<const TransformType *>(transform.GetPointer()));
  }
  return transforms;
}

void
WriteTransforms(const std::vector<const itk::TransformBaseTemplate<double> *> & transforms, const std::string & path)
{
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(path);
  for (const auto * transform : transforms)
  {
    writer->AddTransform(transform);
  }
  writer->Update();
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
// The timeout is checked first because a killed run would otherwise be reported just as a signal.
void
ExpectSucceeded(const ProcessResult & result, const std::string & what)
{
  ASSERT_FALSE(result.timedOut) << what;
  ASSERT_EQ(result.signal, 0) << what;
  ASSERT_EQ(result.exitStatus, 0) << what << (what.empty() ? "" : "\n") << result.standardOutput
                                  << result.standardError;
}

ImageType::PointType
Point(double x, double y, double z)
{
  ImageType::PointType point;
  point[0] = x;
  point[1] = y;
  point[2] = z;
  return point;
}

// Exceptions of other types pass through to the caller. When nothing is thrown, the test is marked
// as failed and an empty exception is returned, so the caller's further checks can still run.
itk::ExceptionObject
CatchItkError(const std::function<void()> & call)
{
  try
  {
    call();
  }
  catch (const itk::ExceptionObject & error)
  {
    return error;
  }
  ADD_FAILURE() << "no itk::ExceptionObject was thrown";
  return itk::ExceptionObject();
}

// Rebuilds the description that ITK's exception macro composes. It contains the object's address,
// so pass the very object that throws.
std::string
ErrorText(const itk::Object * object, const std::string & text)
{
  std::ostringstream description;
  description << "ITK ERROR: " << object->GetNameOfClass() << "(" << object << "): " << text;
  return description.str();
}

// Nested vectors can be compared with a literal table and are printed by GoogleTest on a mismatch.
std::vector<std::vector<unsigned int>>
ScheduleRows(const itk::Array2D<unsigned int> & schedule)
{
  std::vector<std::vector<unsigned int>> rows;
  for (unsigned int r = 0; r < schedule.rows(); ++r)
  {
    std::vector<unsigned int> row;
    for (unsigned int c = 0; c < schedule.cols(); ++c)
    {
      row.push_back(schedule(r, c));
    }
    rows.push_back(row);
  }
  return rows;
}

FailedUpdate
UpdateExpectingFailure(itk::ProcessObject * process)
{
  FailedUpdate result;
  // GoogleTest allows one capture per stream at a time, so calls must not be nested inside another
  // capture. Both are ended after the try block, whether or not Update threw an ITK exception.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try
  {
    process->Update();
  }
  catch (const itk::ExceptionObject & error)
  {
    result.thrown = true;
    result.description = error.GetDescription();
    result.location = error.GetLocation();
    result.file = error.GetFile();
  }
  result.standardOutput = testing::internal::GetCapturedStdout();
  result.standardError = testing::internal::GetCapturedStderr();
  return result;
}

// Sets only the geometry and allocates no pixels: use the result as a grid, for example for
// SampleKnownSmoothField or MakeUniformMask, and do not read values from it.
ImageType::Pointer
MakeCubeGrid(ImageType::SizeValueType side, double spacing, double origin)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { side, side, side } });
  image->SetSpacing(ImageType::SpacingType(spacing));
  image->SetOrigin(ImageType::PointType(origin));
  return image;
}

ImageType::Pointer
MakePhantom(const ImageType::SizeType & size, const ImageType::SpacingType & spacing,
            const ImageType::PointType & origin)
{
  auto image = ImageType::New();
  image->SetRegions(size);
  image->SetSpacing(spacing);
  image->SetOrigin(origin);
  image->Allocate();

  // Blob centres and radii as fractions of the physical extent; intensities differ so that
  // mutual information sees several distinct regions.
  struct Blob
  {
    double centre[3];
    // Standard deviation of a Gaussian, as a fraction of the shortest extent; the blob has no hard
    // edge.
    double radius;
    float  intensity;
  };
  // clang-format off
  const Blob blobs[] = {
    { { 0.50, 0.50, 0.50 }, 0.28, 100.0f },
    { { 0.35, 0.40, 0.55 }, 0.10, 250.0f },
    { { 0.66, 0.58, 0.42 }, 0.08, 180.0f },
    { { 0.45, 0.70, 0.60 }, 0.07, 40.0f  },
  };
  // clang-format on
  double extent[3];
  for (unsigned int d = 0; d < 3; ++d)
  {
    // For 56 x 56 x 40 voxels spaced 1, 1 and 1.5 mm the extents are 56, 56 and 60 mm. The
    // reference length is then 56, and the first blob gets a sigma of 0.28 * 56 = 15.68 mm. One
    // reference for all axes keeps the blobs round.
    extent[d] = size[d] * spacing[d];
  }
  const double                                 reference = std::min(extent[0], std::min(extent[1], extent[2]));
  itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    double value = 0.0;
    for (const Blob & blob : blobs)
    {
      double squaredDistance = 0.0;
      for (unsigned int d = 0; d < 3; ++d)
      {
        const double delta = point[d] - (origin[d] + blob.centre[d] * extent[d]);
        squaredDistance += delta * delta;
      }
      const double sigma = blob.radius * reference;
      value += blob.intensity * std::exp(-squaredDistance / (2.0 * sigma * sigma));
    }
    it.Set(static_cast<float>(value));
  }
  return image;
}

// Adds three small phantoms to a large one, each with 0.3 of the voxels along every axis at the
// same spacing, so their blobs are about 0.3 times as wide.
ImageType::Pointer
MakeDetailedPhantom(const ImageType::SizeType & size, const ImageType::SpacingType & spacing,
                    const ImageType::PointType & origin)
{
  auto image = MakePhantom(size, spacing, origin);
  // Corners of the copies as fractions of the physical extent, one copy in each of three octants.
  // clang-format off
  const double corners[][3] = {
    { 0.18, 0.54, 0.21 },
    { 0.54, 0.18, 0.50 },
    { 0.25, 0.29, 0.57 },
  };
  // clang-format on
  const auto identity = itk::IdentityTransform<double, 3>::New();
  for (const auto & corner : corners)
  {
    ImageType::SizeType  copySize;
    ImageType::PointType copyOrigin;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // 56 voxels give 16.8, rounded to 17. The lower bound of 1 keeps a very thin image from
      // asking for an empty copy.
      copySize[d] = std::max<ImageType::SizeValueType>(1, std::lround(0.3 * size[d]));
      copyOrigin[d] = origin[d] + corner[d] * size[d] * spacing[d];
    }
    // The identity transform only moves the copy onto the grid of the large image. Points outside
    // the copy become 0, so the addition leaves them unchanged, and the equal regions let the two
    // iterators run in step.
    const auto copy = ResampleImage(MakePhantom(copySize, spacing, copyOrigin), identity, image);
    itk::ImageRegionConstIterator<ImageType> copyIt(copy, copy->GetLargestPossibleRegion());
    itk::ImageRegionIterator<ImageType>      it(image, image->GetLargestPossibleRegion());
    for (; !it.IsAtEnd(); ++it, ++copyIt)
    {
      it.Set(it.Get() + copyIt.Get());
    }
  }
  return image;
}

// Makes a textured ball on a zero background: inside, values run from 40 to 255, and at the
// surface they drop straight to 0.
ImageType::Pointer
MakeBlobs(const ImageType::SizeType & size, const ImageType::SpacingType & spacing)
{
  auto image = ImageType::New();
  image->SetRegions(size);
  image->SetSpacing(spacing);
  image->Allocate();
  image->FillBuffer(0.0f);
  ImageType::PointType centre;
  double               radius = std::numeric_limits<double>::max();
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The middle of the voxel centres, with the origin at zero: 41 voxels of 1 mm give 20. The
    // radius is 0.4 of the shortest extent, so the ball stays clear of the border on larger grids.
    centre[d] = 0.5 * (size[d] - 1) * spacing[d];
    radius = std::min(radius, 0.4 * size[d] * spacing[d]);
  }
  // The fixed seed repeats the same blobs in every run with one standard library. The order of the
  // draws below is part of the result: adding or swapping one changes the image.
  std::mt19937                           generator(5);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Blob
  {
    ImageType::PointType centre;
    double               width;
    double               height;
  };
  std::vector<Blob> blobs(40);
  for (auto & blob : blobs)
  {
    for (unsigned int d = 0; d < 3; ++d)
    {
      // Centres lie within 0.75 radius of the middle along each axis; widths run from 4 to 10 mm
      // and heights from 50 to 200.
      blob.centre[d] = centre[d] + 1.5 * radius * (unit(generator) - 0.5);
    }
    blob.width = 4.0 + 6.0 * unit(generator);
    blob.height = 50.0 + 150.0 * unit(generator);
  }
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    if (point.EuclideanDistanceTo(centre) > radius)
    {
      continue;
    }
    double value = 40.0;
    for (const auto & blob : blobs)
    {
      value += blob.height * std::exp(-point.SquaredEuclideanDistanceTo(blob.centre) / (2.0 * blob.width * blob.width));
    }
    it.Set(static_cast<float>(std::min(value, 255.0)));
  }
  return image;
}

// Each component varies along a different axis with a 60 mm period. The slope is at most 1.5 * 2
// pi / 60, about 0.16, so adding the displacement to a point never folds space, and no point moves
// more than about 2.6 mm.
itk::Vector<double, 3>
KnownSmoothDisplacement(const ImageType::PointType & point)
{
  constexpr double       waveNumber = 2.0 * 3.14159265358979323846 / 60.0;
  itk::Vector<double, 3> displacement;
  displacement[0] = 1.5 * std::sin(waveNumber * point[1] + 0.3);
  displacement[1] = 1.5 * std::sin(waveNumber * point[2] + 1.1);
  displacement[2] = 1.5 * std::sin(waveNumber * point[0] + 2.0);
  return displacement;
}

double
MeanSmoothFieldRecoveryError(const itk::Transform<double, 3, 3> &      found,
                             const std::vector<ImageType::PointType> & points)
{
  double sum = 0.0;
  for (const auto & point : points)
  {
    const ImageType::PointType mapped = found.TransformPoint(point);
    // The found transform is judged as the inverse of the known warp: adding the displacement at
    // the mapped point should lead back to the start, with an error of 0 for an exact inverse. The
    // mean needs at least one point.
    sum += (mapped + KnownSmoothDisplacement(mapped)).EuclideanDistanceTo(point);
  }
  return sum / static_cast<double>(points.size());
}

itk::Image<itk::Vector<double, 3>, 3>::Pointer
SampleKnownSmoothField(const ImageType * grid)
{
  using FieldType = itk::Image<itk::Vector<double, 3>, 3>;
  auto field = FieldType::New();
  field->CopyInformation(grid);
  field->SetRegions(grid->GetLargestPossibleRegion());
  field->Allocate();
  for (itk::ImageRegionIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    it.Set(KnownSmoothDisplacement(point));
  }
  return field;
}

// A value of 0 gives a mask with nothing inside; a nonzero value puts the whole grid inside.
itk::ImageMaskSpatialObject<3>::Pointer
MakeUniformMask(const ImageType * grid, unsigned char value)
{
  using MaskImageType = itk::Image<unsigned char, 3>;
  auto image = MaskImageType::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetLargestPossibleRegion());
  image->Allocate();
  image->FillBuffer(value);
  auto mask = itk::ImageMaskSpatialObject<3>::New();
  mask->SetImage(image);
  mask->Update();
  return mask;
}

// The translation comes last, so it is neither scaled nor rotated, and the centre itself moves by
// exactly (2, -1.5, 1): (19.5, 19.5, 20.25) goes to (21.5, 18, 21.25).
itk::AffineTransform<double, 3>::Pointer
KnownAffineAbout(const ImageType::PointType & centre)
{
  using AffineType = itk::AffineTransform<double, 3>;
  auto affine = AffineType::New();
  affine->SetCenter(centre);
  affine->Scale(1.03);
  AffineType::OutputVectorType axis(0.0);
  axis[2] = 1.0;
  affine->Rotate3D(axis, 4.0 * 3.14159265358979 / 180.0);
  AffineType::OutputVectorType shift;
  shift[0] = 2.0;
  shift[1] = -1.5;
  shift[2] = 1.0;
  affine->Translate(shift);
  return affine;
}

void
WriteImage(const ImageType * image, const std::string & path)
{
  itk::WriteImage(image, path);
}

// The transform maps points of the reference grid to points of the input, as ITK resampling does.
// To carry the picture along a transform, pass its inverse, as the moving phantom is made. Points
// that land outside the input become 0.
ImageType::Pointer
ResampleImage(const ImageType * image, const itk::Transform<double, 3, 3> * transform, const ImageType * reference)
{
  auto resampler = itk::ResampleImageFilter<ImageType, ImageType>::New();
  resampler->SetInput(image);
  resampler->SetTransform(transform);
  resampler->SetOutputParametersFromImage(reference);
  resampler->SetDefaultPixelValue(0.0f);
  resampler->Update();
  return resampler->GetOutput();
}

// Compares where the two transforms send every voxel centre of the grid. Only the grid's geometry
// is used, so it needs no pixels, and an empty region gives a mean of 0.
MappingDistance
MeasureMappingDistance(const itk::Transform<double, 3, 3> * first, const itk::Transform<double, 3, 3> * second,
                       const ImageType * grid)
{
  MappingDistance                                   result;
  double                                            sum = 0.0;
  std::size_t                                       count = 0;
  itk::ImageRegionConstIteratorWithIndex<ImageType> it(grid, grid->GetLargestPossibleRegion());
  for (; !it.IsAtEnd(); ++it)
  {
    ImageType::PointType point;
    grid->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    const double distance = first->TransformPoint(point).EuclideanDistanceTo(second->TransformPoint(point));
    sum += distance;
    result.maximum = std::max(result.maximum, distance);
    ++count;
  }
  result.mean = (count > 0) ? sum / count : 0.0;
  return result;
}

// Returns voxel centres in physical space, with the level itself included: at level 40, a
// MakeBlobs image yields exactly the points of its ball.
std::vector<ImageType::PointType>
PointsNotBelow(const ImageType * image, float level)
{
  std::vector<ImageType::PointType> points;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    if (it.Get() >= level)
    {
      ImageType::PointType point;
      image->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      points.push_back(point);
    }
  }
  return points;
}
} // namespace regtool_test
