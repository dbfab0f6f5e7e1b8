/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolOutputFiles_h
#define regtoolOutputFiles_h

// How regtool writes its outputs: each file is whole under its final name, or absent, and the file that was
// there before is kept when the write fails or the run is interrupted.
//
// The API, for every output (the registered image, the transform, the field, and any output added later):
//
//   1. Before the registration starts, the driver lists every output it will write as an OutputFile
//      { role, path, kind } and the inputs it reads as InputFile { role, path }, and calls
//      problemWithOutputFiles(outputs, inputs). A non-empty answer is the message that ends the run:
//      a missing or read-only directory, a path that is a directory, two outputs naming one file, an output
//      naming an input, or a name whose format no ITK writer knows (kind Image or Transform; kind Other is
//      not checked for a format).
//
//   2. Each output is then written with one call:
//
//        regtool_outputs::writeOutputFile(output, [&](const std::string & temporaryPath) {
//          writer->SetFileName(temporaryPath); writer->Update(); });
//
//      The callable writes the output to the path it is given, which lies in a private temporary directory
//      inside the destination directory and has the output's final base name, so that a format of two files
//      (.mhd with .raw or .zraw, .hdr with .img, .nhdr with its data file) names its data file by its final
//      name. Once the callable returns, every file it made is checked (a writer that only prints its failure
//      is caught through errno, the written length of MetaImage and NIfTI data, and a transform file that
//      cannot be read back), flushed to the disk (fsync), and renamed into place, data files first and the
//      file of the final name last, and the directory is synced.
//
//      When anything fails, the temporaries are removed, the earlier file is untouched, and writeOutputFile
//      throws an OutputFileError whose what() is the line that names the file and the reason
//      ('The output image "out.mha" could not be written: No space left on device.'). When the callable
//      threw, its exception is nested in the OutputFileError (std::rethrow_if_nested gives it back), so that
//      the caller can print the writer's own error first. A writer that ends the process through
//      std::terminate (HDF5's C++ classes throw from destructors) reaches the handler given to
//      setTerminateReporter instead, after the temporaries are removed.
//
// Interrupts (regtoolSignals.h) remove the temporaries of a write under way; a commit that has begun ends first.

#include "itkImageIOFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformIOFactory.h"
#include "regtoolInputChecks.h"
#include "regtoolSignals.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace regtool_outputs
{
/** What an output holds, which says which ITK writers must know its name's format. */
enum class OutputKind
{
  Image,     ///< written by ITK's image writers
  Transform, ///< written by ITK's transform writers
  Other      ///< written by other code (text, reports): no format check
};

/** One file that the run writes. The role names it in messages ("output image"). */
struct OutputFile
{
  std::string role;
  std::string path;
  OutputKind  kind{ OutputKind::Other };
};

/** One file that the run reads, which no output may replace. */
struct InputFile
{
  std::string role;
  std::string path;
};

/** An output that could not be written; what() is the line naming the file and the reason. */
class OutputFileError : public std::runtime_error
{
public:
  OutputFileError(const OutputFile & output, const std::string & reason)
    : std::runtime_error("The " + output.role + " \"" + output.path + "\" could not be written: " + reason + '.')
  {
  }
};

/** The directory part of a path as written ("." when there is none). */
inline std::string
directoryOf(const std::string & path)
{
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
  {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

inline std::string
baseNameOf(const std::string & path)
{
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

/** The canonical form of a path, or an empty text when it does not resolve. */
inline std::string
resolvedPath(const std::string & path)
{
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

/** A text that is the same for two paths exactly when they name the same file, existing or not. */
inline std::string
fileIdentity(const std::string & path)
{
  struct stat status;
  if (stat(path.c_str(), &status) == 0)
  {
    return std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino);
  }
  const std::string directory = resolvedPath(directoryOf(path));
  return (directory.empty() ? directoryOf(path) : directory) + '/' + baseNameOf(path);
}

/** What keeps an output from being written at its place, or an empty text. */
inline std::string
problemWithOutputLocation(const std::string & path)
{
  if (path.empty())
  {
    return "its name is empty";
  }
  struct stat status;
  if (path.back() == '/' || (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)))
  {
    return "it is a directory";
  }
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
  {
    return "it is " + regtool_checks::describeFileKind(status) + ", not a regular file";
  }
  // A write-protected file stays protected, although a rename could replace it.
  if (stat(path.c_str(), &status) == 0 && access(path.c_str(), W_OK) != 0)
  {
    return std::string("it is not writable (") + std::strerror(errno) + ")";
  }
  const std::string directory = directoryOf(path);
  if (stat(directory.c_str(), &status) != 0)
  {
    return "its directory \"" + directory + "\" does not exist";
  }
  if (!S_ISDIR(status.st_mode))
  {
    return "\"" + directory + "\" is not a directory";
  }
  if (access(directory.c_str(), W_OK | X_OK) != 0)
  {
    return "its directory \"" + directory + "\" is not writable (" + std::strerror(errno) + ")";
  }
  return std::string();
}

/** Whether some ITK writer of the output's kind knows the format of its name. */
inline std::string
problemWithOutputFormat(const OutputFile & output)
{
  if (output.kind == OutputKind::Other)
  {
    return std::string();
  }
  const bool image = output.kind == OutputKind::Image;
  bool       known = false;
  try
  {
    known = image ? itk::ImageIOFactory::CreateImageIO(output.path.c_str(), itk::ImageIOFactory::WriteMode).IsNotNull()
                  : itk::TransformIOFactoryTemplate<double>::CreateTransformIO(output.path.c_str(),
                                                                               itk::IOFileModeEnum::WriteMode)
                      .IsNotNull();
  }
  catch (const itk::ExceptionObject &)
  {
  }
  return known ? std::string()
               : std::string("no ") + (image ? "image" : "transform") + " writer knows the format of its name";
}

/** The message that refuses the outputs before any work is done, or an empty text when all can be written:
 * each output's place, then outputs that name one file or an input, then the formats. */
inline std::string
problemWithOutputFiles(const std::vector<OutputFile> & outputs, const std::vector<InputFile> & inputs)
{
  const auto refusal = [](const OutputFile & output, const std::string & problem)
  { return "The " + output.role + " \"" + output.path + "\" cannot be written: " + problem + '.'; };
  for (const auto & output : outputs)
  {
    const std::string problem = problemWithOutputLocation(output.path);
    if (!problem.empty())
    {
      return refusal(output, problem);
    }
  }
  for (auto output = outputs.begin(); output != outputs.end(); ++output)
  {
    const std::string identity = fileIdentity(output->path);
    for (const auto & input : inputs)
    {
      if (!input.path.empty() && fileIdentity(input.path) == identity)
      {
        return refusal(*output, "it is the " + input.role + " \"" + input.path + "\", which this run reads");
      }
    }
    for (auto earlier = outputs.begin(); earlier != output; ++earlier)
    {
      if (fileIdentity(earlier->path) == identity)
      {
        return refusal(*output, "it is the same file as the " + earlier->role + " \"" + earlier->path + "\"");
      }
    }
  }
  for (const auto & output : outputs)
  {
    const std::string problem = problemWithOutputFormat(output);
    if (!problem.empty())
    {
      return refusal(output, problem);
    }
  }
  return std::string();
}

/** The errors of a write that the system's text explains better than any writer's message. */
inline bool
isWriteErrno(int error)
{
  return error == ENOSPC || error == EFBIG || error == EDQUOT || error == EIO || error == EROFS || error == EACCES ||
         error == EPERM;
}

/** The likely system error behind a writer's failure when errno no longer tells: a written file at the
 * file-size limit (EFBIG), or a file system without a free block (ENOSPC); 0 when neither. */
inline int
probedWriteErrno(const std::string & temporaryDirectory)
{
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
  {
    for (const auto & name : regtool_signals::directoryEntries(temporaryDirectory))
    {
      struct stat status;
      if (stat((temporaryDirectory + '/' + name).c_str(), &status) == 0 &&
          static_cast<rlim_t>(status.st_size) >= limit.rlim_cur)
      {
        return EFBIG;
      }
    }
  }
  struct statvfs fileSystem;
  if (statvfs(temporaryDirectory.c_str(), &fileSystem) == 0 &&
      (geteuid() == 0 ? fileSystem.f_bfree : fileSystem.f_bavail) == 0)
  {
    return ENOSPC;
  }
  return 0;
}

/** The reason of a failed write: the system's error text when there is one, or the fallback. */
inline std::string
failureReason(int error, const std::string & temporaryDirectory, const char * fallback)
{
  if (!isWriteErrno(error))
  {
    error = probedWriteErrno(temporaryDirectory);
  }
  return error != 0 ? std::strerror(error) : fallback;
}

/** The write of one output under way: what the terminate handler needs to clean up and report. */
struct WriteUnderWay
{
  const OutputFile * output{ nullptr };
  std::string        temporaryDirectory;
  void (*reporter)(const OutputFileError & error){ nullptr };
  std::terminate_handler previousHandler{ nullptr };
};

inline WriteUnderWay &
writeUnderWay()
{
  static WriteUnderWay state;
  return state;
}

/** Where a writer that ends the process through std::terminate is reported: the reporter prints the error
 * and ends the process. Without one, std::terminate goes on as usual once the temporaries are removed. */
inline void
setTerminateReporter(void (*reporter)(const OutputFileError & error))
{
  writeUnderWay().reporter = reporter;
}

/** Removes a temporary directory and forgets it, under the lock that interrupts take. */
inline void
discardTemporary(const std::string & temporaryDirectory)
{
  const auto lock = regtool_signals::lockOutputs();
  regtool_signals::removeTemporaryDirectory(temporaryDirectory);
  regtool_signals::forgetTemporary(temporaryDirectory);
}

[[noreturn]] inline void
reportTerminatingWriter()
{
  WriteUnderWay &   state = writeUnderWay();
  const std::string reason = failureReason(errno, state.temporaryDirectory, "its writer ended with an uncaught error");
  discardTemporary(state.temporaryDirectory);
  if (state.reporter != nullptr && state.output != nullptr)
  {
    state.reporter(OutputFileError(*state.output, reason));
  }
  std::abort();
}

/** Flushes a written file to the disk; the reason it cannot be, or an empty text. A file that reached the
 * file-size limit was cut there (the limit's EFBIG may have been swallowed by the writer). */
inline std::string
problemSyncingFile(const std::string & path)
{
  const int descriptor = open(path.c_str(), O_RDONLY);
  if (descriptor < 0)
  {
    return std::strerror(errno);
  }
  std::string problem;
  struct stat status;
  rlimit      limit;
  if (fsync(descriptor) != 0)
  {
    problem = std::strerror(errno);
  }
  else if (fstat(descriptor, &status) == 0 && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           static_cast<rlim_t>(status.st_size) >= limit.rlim_cur)
  {
    problem = std::strerror(EFBIG);
  }
  if (close(descriptor) != 0 && problem.empty())
  {
    problem = std::strerror(errno);
  }
  return problem;
}

/** What is wrong with the content a writer left, as far as it can be told cheaply: an empty main file, image
 * data shorter than its header says (MetaImage, uncompressed NIfTI: a comparison of sizes), a transform file
 * that cannot be read back. Compressed NIfTI data is not inflated again: a failed write of zlib's shows in
 * errno, the file-size limit or the fsync, which problemWithWrittenFiles checks first, and inflating the whole
 * image once more would add to every run a time that grows with the image. */
inline std::string
problemWithWrittenContent(const OutputFile & output, const std::string & path)
{
  struct stat status;
  if (stat(path.c_str(), &status) != 0)
  {
    return "its writer made no file";
  }
  if (status.st_size == 0)
  {
    return "its writer left the file empty";
  }
  if (output.kind == OutputKind::Image && !regtool_checks::endsWith(path, ".nii.gz"))
  {
    const std::string problem = regtool_checks::problemWithInputFile(path);
    return problem.empty() ? problem : "its writer left it incomplete (" + problem + ")";
  }
  if (output.kind == OutputKind::Transform)
  {
    try
    {
      auto reader = itk::TransformFileReaderTemplate<double>::New();
      reader->SetFileName(path);
      reader->Update();
      if (reader->GetTransformList()->empty())
      {
        return "its writer left a file that holds no transform";
      }
    }
    catch (const itk::ExceptionObject &)
    {
      return "its writer left a file that cannot be read back";
    }
  }
  return std::string();
}

/** Syncs a directory, so that the renames into it last. */
inline std::string
problemSyncingDirectory(int directoryDescriptor)
{
  return fsync(directoryDescriptor) == 0 || errno == EINVAL ? std::string() : std::strerror(errno);
}

/** Renames the written files into the destination directory: data files first, the file of the final name
 * last, then syncs the directory. Runs under the lock that interrupts take, and under an exclusive flock of
 * the directory so that two runs writing the same names do not interleave their renames. */
inline std::string
problemCommitting(const std::string & temporaryDirectory, const std::string & destination)
{
  const std::string directory = directoryOf(destination);
  const std::string baseName = baseNameOf(destination);
  const int         directoryDescriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (directoryDescriptor < 0)
  {
    return std::strerror(errno);
  }
  flock(directoryDescriptor, LOCK_EX);
  std::vector<std::string> names = regtool_signals::directoryEntries(temporaryDirectory);
  std::stable_partition(names.begin(), names.end(), [&baseName](const std::string & name) { return name != baseName; });
  std::string problem;
  for (const auto & name : names)
  {
    if (rename((temporaryDirectory + '/' + name).c_str(), (directory + '/' + name).c_str()) != 0)
    {
      problem = std::strerror(errno);
      break;
    }
  }
  if (problem.empty())
  {
    problem = problemSyncingDirectory(directoryDescriptor);
  }
  flock(directoryDescriptor, LOCK_UN);
  close(directoryDescriptor);
  return problem;
}

/** The text with every occurrence of one part replaced by another. */
inline std::string
replacedText(std::string text, const std::string & part, const std::string & replacement)
{
  for (std::size_t found = text.find(part); found != std::string::npos;
       found = text.find(part, found + replacement.size()))
  {
    text.replace(found, part.size(), replacement);
  }
  return text;
}

/** Creates the private temporary directory of one write inside the destination's directory, registered for
 * removal by an interrupt. */
inline std::string
makeTemporaryDirectory(const OutputFile & output, const std::string & destination)
{
  std::string temporaryDirectory = directoryOf(destination) + "/.regtool-XXXXXX";
  const auto  lock = regtool_signals::lockOutputs();
  if (mkdtemp(&temporaryDirectory[0]) == nullptr)
  {
    throw OutputFileError(output, std::strerror(errno));
  }
  regtool_signals::addTemporary(temporaryDirectory);
  return temporaryDirectory;
}

/** Runs the writer on the temporary path; returns errno as the writer left it. When the writer throws, the
 * temporaries are removed and an OutputFileError is thrown with the writer's exception nested in it. */
inline int
runWriter(const OutputFile & output, const std::string & temporaryDirectory, const std::string & temporaryPath,
          const std::function<void(const std::string & temporaryPath)> & write)
{
  WriteUnderWay & underWay = writeUnderWay();
  underWay.output = &output;
  underWay.temporaryDirectory = temporaryDirectory;
  underWay.previousHandler = std::set_terminate(reportTerminatingWriter);
  errno = 0;
  try
  {
    write(temporaryPath);
  }
  catch (...)
  {
    const std::string reason = failureReason(errno, temporaryDirectory, "its writer failed");
    std::set_terminate(underWay.previousHandler);
    discardTemporary(temporaryDirectory);
    try
    {
      throw;
    }
    catch (itk::ExceptionObject & err)
    {
      // The writer's own error names the file it was given: name the output instead.
      err.SetDescription(replacedText(err.GetDescription(), temporaryPath, output.path));
    }
    catch (...)
    {
    }
    std::throw_with_nested(OutputFileError(output, reason));
  }
  const int writerErrno = errno;
  std::set_terminate(underWay.previousHandler);
  return writerErrno;
}

/** What is wrong with what the writer left in the temporary directory, or an empty text once every file is
 * flushed to the disk. */
inline std::string
problemWithWrittenFiles(const OutputFile & output, const std::string & temporaryDirectory,
                        const std::string & temporaryPath, int writerErrno)
{
  if (writerErrno == ENOSPC || writerErrno == EFBIG || writerErrno == EDQUOT || writerErrno == EIO)
  {
    // The writer met the error and only printed it, or not even that.
    return std::strerror(writerErrno);
  }
  for (const auto & name : regtool_signals::directoryEntries(temporaryDirectory))
  {
    const std::string problem = problemSyncingFile(temporaryDirectory + '/' + name);
    if (!problem.empty())
    {
      return problem;
    }
  }
  return problemWithWrittenContent(output, temporaryPath);
}

/** Writes one output whole or not at all (see the top of this file). */
inline void
writeOutputFile(const OutputFile & output, const std::function<void(const std::string & temporaryPath)> & write)
{
  // A symbolic link to a file is written through, as a writer opening the path would: the file it names
  // is replaced and the link stays.
  std::string destination = output.path;
  struct stat status = {};
  if (lstat(destination.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && stat(destination.c_str(), &status) == 0)
  {
    destination = resolvedPath(destination);
  }
  // A file written over keeps its permissions, as when a writer truncates it.
  const bool   replacing = stat(destination.c_str(), &status) == 0 && S_ISREG(status.st_mode);
  const mode_t earlierMode = status.st_mode & 07777;

  const std::string temporaryDirectory = makeTemporaryDirectory(output, destination);
  const std::string temporaryPath = temporaryDirectory + '/' + baseNameOf(destination);
  const int         writerErrno = runWriter(output, temporaryDirectory, temporaryPath, write);
  std::string       problem = problemWithWrittenFiles(output, temporaryDirectory, temporaryPath, writerErrno);
  if (problem.empty() && replacing && chmod(temporaryPath.c_str(), earlierMode) != 0)
  {
    problem = std::strerror(errno);
  }
  {
    // The commit and the removal of what is left (everything, when the write failed) under one hold of the
    // lock: an interrupt comes before or after both.
    const auto lock = regtool_signals::lockOutputs();
    if (problem.empty())
    {
      problem = problemCommitting(temporaryDirectory, destination);
    }
    regtool_signals::removeTemporaryDirectory(temporaryDirectory);
    regtool_signals::forgetTemporary(temporaryDirectory);
  }
  if (!problem.empty())
  {
    throw OutputFileError(output, problem);
  }
}
} // namespace regtool_outputs

#endif // regtoolOutputFiles_h
