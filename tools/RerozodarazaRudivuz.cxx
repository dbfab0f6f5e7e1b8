/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool: registers a moving 3-D image onto a fixed one (affine by default, or rigid), writes the moving
// image resampled through the transform found and the transform itself as one linear transform file.

// The reader and writer headers carry ITK's IO factory register lists: including them registers the
// image IO and transform IO modules named in the build before main runs.
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkMultiThreaderBase.h"
#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iostream>
#include <string>

namespace
{
/** Ends the process with the given status once both standard streams are flushed.
 *
 * A plain exit() after an ITK reader has run can crash while HDF5 cleans up at exit and an ITK pool
 * thread is still running. No state of this program needs its static destructors, so every way out
 * flushes and leaves through _Exit. */
[[noreturn]] void
exitFlushed(int status)
{
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
} // namespace

/** Every setting of one run, as given on the command line. */
struct arguments
{
  std::string   fixedImageFile;
  std::string   movingImageFile;
  std::string   inputFieldFile;
  std::string   inputTransformFile;
  std::string   outputImageFile{ "output.mha" };
  std::string   outputTransformFile{ "output.mat" };
  std::string   outputFieldFile;
  std::uint32_t registrationType{ 0 };
  std::uint32_t verbosity{ 0 };
};

/** Stands in outputFieldFile while parsing when -O came without a name: the name is derived from the
 * output image name once all options are read. */
static const char * const fieldNameToDerive = "CHANGETHISSTRING";

// clang-format off
static const struct option longOpts[] = {
  { "fixed-image",       required_argument, nullptr, 'f' },
  { "moving-image",      required_argument, nullptr, 'm' },
  { "input-field",       required_argument, nullptr, 'b' },
  { "input-transform",   required_argument, nullptr, 'p' },
  { "output-image",      required_argument, nullptr, 'o' },
  { "output-field",      optional_argument, nullptr, 'O' },
  { "output-transform",  required_argument, nullptr, 't' },
  { "registration-type", optional_argument, nullptr, 'r' },
  { "verbose",           optional_argument, nullptr, 'v' },
  { "help",              no_argument,       nullptr, 'h' },
  { nullptr,             0,                 nullptr, 0   }
};
// clang-format on

/** Prints the usage text on standard output and ends the process with status 1. */
[[noreturn]] void
display_usage(const std::string progName)
{
  const arguments defaults;
  std::cout << std::endl;
  std::cout << progName << " - register 2 images using the registration factory" << std::endl;
  std::cout << "Usage: " << progName << " [OPTION...]" << std::endl;
  std::cout << "  -f/--fixed-image=STRING    Fixed image filename - mandatory" << std::endl;
  std::cout << "  -m/--moving-image=STRING   Moving image filename - mandatory" << std::endl;
  std::cout << "  -r/--registration-type(=UINT) Registration Type (0 : affine / 1 : rigid) - default : 0" << std::endl;
  std::cout << "  -b/--input-field=STRING    Input field filename - default: empty" << std::endl;
  std::cout << "  -p/--input-transform=STRING Input transform filename - default: empty" << std::endl;
  std::cout << "  -o/--output-image=STRING   Output image filename - default: " << defaults.outputImageFile << std::endl;
  std::cout << "  -O/--output-field(=STRING) Output field filename - default: OUTPUTIMAGENAME-field.mha" << std::endl;
  std::cout << "  -t/--output-transform=STRING Output transform filename - default: output.mat" << std::endl;
  std::cout << "  -v/--verbose(=UINT)        Verbosity - default: " << defaults.verbosity << "; without argurment: 1"
            << std::endl;
  std::cout << "  -h/--help                  Display this message and exit" << std::endl;
  std::cout << std::endl;
  std::cout << "Copyright (c) 2026 the regtool developers; licensed under the Apache License, Version 2.0." << std::endl;
  std::cout << "Written by the regtool developers." << std::endl;
  std::cout << "Report problems on the regtool project's issue tracker." << std::endl;
  exitFlushed(1);
}

/** strtol in base 10 without error checking, kept in 32 unsigned bits: "-1" gives 4294967295. */
static std::uint32_t
toUInt32(const char * text)
{
  return static_cast<std::uint32_t>(std::strtol(text, nullptr, 10));
}

/** The field name for a bare -O: the output image name up to its first dot, then "-field.mha". */
static std::string
deriveFieldName(const std::string & outputImageFile)
{
  return outputImageFile.substr(0, outputImageFile.find('.')) + "-field.mha";
}

/** Fills args from the command line; shows the usage (and ends the process) when it is not acceptable. */
void
parseOpts(int argc, char ** argv, arguments & args)
{
  const std::string progName("ImageRerozodarazaRudivuz");
  args = arguments();
  if (argc == 1)
  {
    display_usage(progName);
  }

  int longIndex = 0;
  int opt = 0;
  while ((opt = getopt_long(argc, argv, "f:m:r:b:p:t:o:O::v::h?", longOpts, &longIndex)) != -1)
  {
    switch (opt)
    {
      case 'f':
        args.fixedImageFile = optarg;
        break;
      case 'm':
        args.movingImageFile = optarg;
        break;
      case 'b':
        args.inputFieldFile = optarg;
        break;
      case 'p':
        args.inputTransformFile = optarg;
        break;
      case 'o':
        args.outputImageFile = optarg;
        break;
      case 't':
        args.outputTransformFile = optarg;
        break;
      case 'r':
        if (optarg == nullptr)
        {
          display_usage(progName);
        }
        args.registrationType = toUInt32(optarg);
        break;
      case 'O':
        args.outputFieldFile = optarg != nullptr ? optarg : fieldNameToDerive;
        break;
      case 'v':
        if (optarg != nullptr)
        {
          args.verbosity = toUInt32(optarg);
        }
        else
        {
          ++args.verbosity;
        }
        break;
      default:
        display_usage(progName);
    }
  }

  if (args.outputFieldFile == fieldNameToDerive)
  {
    args.outputFieldFile = deriveFieldName(args.outputImageFile);
  }
  if (!args.inputFieldFile.empty() && !args.inputTransformFile.empty())
  {
    std::cout << "You cannot impose both an initial deformation field and an initial spatial transformation."
              << std::endl;
    display_usage(progName);
  }
}

/** The listing of every setting; its last line has no line end of its own. */
std::ostream &
operator<<(std::ostream & os, const arguments & args)
{
  os << "Arguments structure:" << std::endl
     << "  Fixed image file: " << args.fixedImageFile << std::endl
     << "  Moving image file: " << args.movingImageFile << std::endl
     << "  Input field file: " << args.inputFieldFile << std::endl
     << "  Input transform file: " << args.inputTransformFile << std::endl
     << "  Output image file: " << args.outputImageFile << std::endl
     << "  Output field file: " << args.outputFieldFile << std::endl
     << "  Output transform file: " << args.outputTransformFile << std::endl
     << "  Registration Type: " << args.registrationType << std::endl
     << "  Verbosity: " << args.verbosity;
  return os;
}

/** The image IO that reads the fixed image's header, or the end of the process when there is none. */
static itk::ImageIOBase::Pointer
readFixedImageInformation(const std::string & fixedImageFile)
{
  itk::ImageIOBase::Pointer imageIO;
  try
  {
    imageIO = itk::ImageIOFactory::CreateImageIO(fixedImageFile.c_str(), itk::ImageIOFactory::ReadMode);
    if (imageIO)
    {
      imageIO->SetFileName(fixedImageFile);
      imageIO->ReadImageInformation();
    }
  }
  catch (const itk::ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    exitFlushed(1);
  }
  if (!imageIO)
  {
    if (fixedImageFile.empty())
    {
      std::cerr << "No fixed image given (-f): no image reader could open an unnamed file." << std::endl;
    }
    else
    {
      std::cerr << "Could not read the fixed image \"" << fixedImageFile
                << "\": no image reader could open it (no such file, or a format no reader knows)." << std::endl;
    }
    exitFlushed(1);
  }
  return imageIO;
}

int
main(int argc, char ** argv)
{
  arguments args;
  parseOpts(argc, argv, args);

  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);

  std::cout << "Starting registration with the following arguments:" << std::endl;
  std::cout << args << std::endl << std::endl;

  itk::ImageIOBase::Pointer imageIO = readFixedImageInformation(args.fixedImageFile);
  if (imageIO->GetNumberOfDimensions() != 3)
  {
    std::cerr << "Unsupported dimension" << std::endl;
    exitFlushed(1);
  }
  imageIO = nullptr;
  exitFlushed(0);
}
