/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool: registers a moving 3-D image onto a fixed one (affine by default, or rigid), writes the moving
// image resampled through the transform found and the transform itself as one linear transform file.

// The reader and writer headers carry ITK's IO factory register lists: including them registers the
// image IO and transform IO modules named in the build before main runs, each list where it is first
// defined. The image IO list is to be registered before the transform IO list, so its reader header
// comes before every header that could bring in a transform reader or writer.
#include "itkImageFileReader.h"

#include "itkAccurateAffineRegistrationMethod.h"
#include "itkAccurateRigidRegistrationMethod.h"
#include "itkAffineRegistrationMethod.h"
#include "itkBSplineDeformableRegistrationMethod.h"
#include "itkImageFileWriter.h"
#include "itkImageIOFactory.h"
#include "itkImageRerozodarazaRudivuz.h"
#include "itkMultiThreaderBase.h"
#include "itkRigidRegistrationMethod.h"
#include "itkTransformFactory.h"
#include "itkTransformFileReader.h"
#include "itkTransformFileWriter.h"
#include "itkTransformToDisplacementFieldFilter.h"
#include "itkVersion.h"
#include "qarxDisplacementFieldTransform.h"
#include "regtoolFieldOutputs.h"
#include "regtoolHeap.h"
#include "regtoolInputCheckAhead.h"
#include "regtoolInputChecks.h"
#include "regtoolMasks.h"
#include "regtoolOutputFiles.h"
#include "regtoolOutputImage.h"
#include "regtoolProgress.h"
#include "regtoolQaPicture.h"
#include "regtoolRunReport.h"
#include "regtoolSideBySideReads.h"
#include "regtoolSignals.h"
#include "regtoolTransformExport.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <getopt.h>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

  // Accurate registration (the v4 multi-stage methods) and the masks that restrict any method's metric.
  bool        accurate{ false };
  std::string fixedMaskFile;
  std::string movingMaskFile;

  // Interoperability: the transform in forms other tools read, the registered image's grid and pixel type.
  std::string outputAffineFile;
  std::string outputElastixFile;
  std::string outputGrid; ///< "fixed" or "moving"; empty: the moving image's grid
  std::string outputType; ///< a name that regtool_output::isOutputTypeName knows; empty: float
  bool        showVersion{ false };

  // Deformable stage: a diffeomorphic stage after the linear one, and the outputs of the whole mapping.
  bool        deformable{ false };
  std::string outputCompositeFile;
  std::string outputInverseFieldFile;

  // QA picture and run record (--qa, --report): written after the other outputs; the record also keeps the
  // words of the command line.
  std::string              qaPictureFile;
  std::string              reportFile;
  std::vector<std::string> commandLine;

  // Worker threads (--threads): ITK's number of threads, 0 for one per core; without the option, 2.
  bool          threadsGiven{ false };
  std::uint32_t threads{ 2 };
};

/** Stands in outputFieldFile while parsing when -O came without a name: the name is derived from the
 * output image name once all options are read. */
static const char * const fieldNameToDerive = "CHANGETHISSTRING";

/** strtol in base 10 without error checking, kept in 32 unsigned bits: "-1" gives 4294967295. */
static std::uint32_t
toUInt32(const char * text)
{
  return static_cast<std::uint32_t>(std::strtol(text, nullptr, 10));
}

/** What applying one option's value to the record gave: accepted, the usage to be shown, or a problem with
 * the value, which ends the run with a message naming the option. */
struct OptionOutcome
{
  bool        showUsage{ false };
  std::string problem;
};

/** Stores an option's value; a problem with it, when there is one, refuses it and ends the run. */
static OptionOutcome
storeValue(std::string & field, const char * value, std::string problem)
{
  field = value;
  OptionOutcome outcome;
  outcome.problem = std::move(problem);
  return outcome;
}

/** Stores a file name; an empty one names no file, and is refused with the given problem. */
static OptionOutcome
storeFileName(std::string & field, const char * value, const char * emptyNameProblem)
{
  return storeValue(field, value, *value == '\0' ? emptyNameProblem : "");
}

/** The problem with the name of an output file that is to end with the given extension (in any case), or an
 * empty text. */
static std::string
problemWithExtension(const char * option, const std::string & name, const std::string & extension)
{
  std::string ending = name.size() >= extension.size() ? name.substr(name.size() - extension.size()) : "";
  for (char & character : ending)
  {
    character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  }
  if (name.size() <= extension.size() || ending != extension)
  {
    return std::string(option) + "=" + name + ": the file name is to end with " + extension;
  }
  return std::string();
}

/** --threads=N: a whole number of threads from 0 (one per core) to ITK's limit. */
static OptionOutcome
applyThreads(arguments & args, const char * value)
{
  OptionOutcome     outcome;
  const std::string text(value);
  char *            end = nullptr;
  errno = 0;
  const unsigned long threads = std::strtoul(text.c_str(), &end, 10);
  const bool          wholeNumber = !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && *end == '\0';
  if (!wholeNumber || errno == ERANGE || threads > itk::ITK_MAX_THREADS)
  {
    outcome.problem = "--threads=" + text + ": the number of threads must be a whole number from 0 (one per core) to " +
                      std::to_string(itk::ITK_MAX_THREADS);
    return outcome;
  }
  args.threadsGiven = true;
  args.threads = static_cast<std::uint32_t>(threads);
  return outcome;
}

/** One command-line option, declared once: the getopt_long table, the short-option string, the usage text
 * and the argument listing are all made from these rows.
 *
 * The rows of the original options come first, in the order of the usage; their usage lines and listing
 * labels are fixed. Extension options have no short form and are listed only when given. */
struct OptionRow
{
  const char * longName;
  int          argument;    ///< no_argument, required_argument or optional_argument (long form)
  const char * shortForm;   ///< the short letter with its colons ("f:", "O::"), or nullptr
  const char * syntax;      ///< the usage's left column
  const char * help;        ///< the usage's right column
  const char * listing;     ///< the listing's label, or nullptr
  unsigned int listingRank; ///< place of a fixed listing line (1 first); 0 for extension options
  OptionOutcome (*apply)(arguments & args, const char * value);
  std::string (*listed)(const arguments & args);
};

/** Extension options have no short letter; getopt_long returns 256 + their row index for them. */
static constexpr int firstExtensionKey = 256;

// clang-format off
static const OptionRow optionRows[] = {
  { "fixed-image", required_argument, "f:", "-f/--fixed-image=STRING", "Fixed image filename - mandatory",
    "Fixed image file", 1,
    [](arguments & a, const char * v) { a.fixedImageFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.fixedImageFile; } },
  { "moving-image", required_argument, "m:", "-m/--moving-image=STRING", "Moving image filename - mandatory",
    "Moving image file", 2,
    [](arguments & a, const char * v) { a.movingImageFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.movingImageFile; } },
  { "registration-type", optional_argument, "r:", "-r/--registration-type(=UINT)",
    "Registration Type (0 : affine / 1 : rigid) - default : 0",
    "Registration Type", 8,
    [](arguments & a, const char * v) {
      // The long form's value is optional for getopt, but a type must be given.
      OptionOutcome outcome;
      outcome.showUsage = v == nullptr;
      if (v != nullptr)
      {
        a.registrationType = toUInt32(v);
      }
      return outcome;
    },
    [](const arguments & a) { return std::to_string(a.registrationType); } },
  { "input-field", required_argument, "b:", "-b/--input-field=STRING", "Input field filename - default: empty",
    "Input field file", 3,
    [](arguments & a, const char * v) { a.inputFieldFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.inputFieldFile; } },
  { "input-transform", required_argument, "p:", "-p/--input-transform=STRING",
    "Input transform filename - default: empty",
    "Input transform file", 4,
    [](arguments & a, const char * v) { a.inputTransformFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.inputTransformFile; } },
  { "output-image", required_argument, "o:", "-o/--output-image=STRING",
    "Output image filename - default: output.mha",
    "Output image file", 5,
    [](arguments & a, const char * v) { a.outputImageFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.outputImageFile; } },
  { "output-field", optional_argument, "O::", "-O/--output-field(=STRING)",
    "Output field filename - default: OUTPUTIMAGENAME-field.mha",
    "Output field file", 6,
    [](arguments & a, const char * v) { a.outputFieldFile = v != nullptr ? v : fieldNameToDerive; return OptionOutcome{}; },
    [](const arguments & a) { return a.outputFieldFile; } },
  { "output-transform", required_argument, "t:", "-t/--output-transform=STRING",
    "Output transform filename - default: output.mat",
    "Output transform file", 7,
    [](arguments & a, const char * v) { a.outputTransformFile = v; return OptionOutcome{}; },
    [](const arguments & a) { return a.outputTransformFile; } },
  { "verbose", optional_argument, "v::", "-v/--verbose(=UINT)", "Verbosity - default: 0; without argurment: 1",
    "Verbosity", 9,
    [](arguments & a, const char * v) { a.verbosity = v != nullptr ? toUInt32(v) : a.verbosity + 1; return OptionOutcome{}; },
    [](const arguments & a) { return std::to_string(a.verbosity); } },
  { "help", no_argument, "h", "-h/--help", "Display this message and exit",
    nullptr, 0,
    [](arguments &, const char *) { OptionOutcome outcome; outcome.showUsage = true; return outcome; },
    nullptr },
  // Extension options: long form only, listed when given.
  { "output-affine", required_argument, nullptr, "--output-affine=FILE",
    "The transform as an ITK AffineTransform (read by stock ITK tools)",
    "Output affine transform file", 0,
    [](arguments & a, const char * v) {
      return storeFileName(a.outputAffineFile, v, "--output-affine= names no file");
    },
    [](const arguments & a) { return a.outputAffineFile; } },
  { "output-elastix", required_argument, nullptr, "--output-elastix=FILE",
    "The transform as an elastix TransformParameters file (for transformix)",
    "Output elastix transform file", 0,
    [](arguments & a, const char * v) {
      return storeFileName(a.outputElastixFile, v, "--output-elastix= names no file");
    },
    [](const arguments & a) { return a.outputElastixFile; } },
  { "output-grid", required_argument, nullptr, "--output-grid=GRID",
    "Output image grid: moving or fixed - default: moving",
    "Output grid", 0,
    [](arguments & a, const char * v) {
      const bool known = std::strcmp(v, "fixed") == 0 || std::strcmp(v, "moving") == 0;
      return storeValue(a.outputGrid, v,
                        known ? "" : std::string("--output-grid=") + v + ": the grid is fixed or moving");
    },
    [](const arguments & a) { return a.outputGrid; } },
  { "output-type", required_argument, nullptr, "--output-type=TYPE",
    "Output image pixel type: input, uchar, short, ushort, int, float, double - default: float",
    "Output pixel type", 0,
    [](arguments & a, const char * v) {
      const bool known = regtool_output::isOutputTypeName(v);
      return storeValue(a.outputType, v,
                        known ? "" : std::string("--output-type=") + v + ": the type is " +
                                       regtool_output::outputTypeNames());
    },
    [](const arguments & a) { return a.outputType; } },
  { "version", no_argument, nullptr, "--version", "Display the version of regtool and of ITK and exit",
    nullptr, 0,
    [](arguments & a, const char *) { a.showVersion = true; return OptionOutcome{}; },
    nullptr },
  { "deformable", no_argument, nullptr, "--deformable",
    "After the linear stage, a deformable B-spline stage; -t keeps the linear part only",
    "Deformable stage", 0,
    [](arguments & a, const char *) { a.deformable = true; return OptionOutcome{}; },
    [](const arguments & a) { return std::string(a.deformable ? "on" : ""); } },
  { "output-composite", required_argument, nullptr, "--output-composite=FILE.h5",
    "The whole mapping as one ITK composite transform (HDF5)",
    "Output composite transform file", 0,
    [](arguments & a, const char * v) {
      const bool hdf5 = regtool_outputs::isHdf5FileName(v);
      return storeValue(a.outputCompositeFile, v,
                        hdf5 ? "" : std::string("--output-composite=") + v + ": the composite transform is written "
                                    "as HDF5, so its name must end in .h5 or .hdf5");
    },
    [](const arguments & a) { return a.outputCompositeFile; } },
  { "output-inverse-field", required_argument, nullptr, "--output-inverse-field=FILE",
    "The inverse mapping as a displacement field on the moving image's grid",
    "Output inverse field file", 0,
    [](arguments & a, const char * v) {
      return storeFileName(a.outputInverseFieldFile, v, "--output-inverse-field= names no file");
    },
    [](const arguments & a) { return a.outputInverseFieldFile; } },
  { "qa", required_argument, nullptr, "--qa=FILE.png",
    "QA picture: three planes as checkerboard and edges (PNG)",
    "QA picture file", 0,
    [](arguments & a, const char * v) {
      return storeValue(a.qaPictureFile, v, problemWithExtension("--qa", v, ".png"));
    },
    [](const arguments & a) { return a.qaPictureFile; } },
  { "report", required_argument, nullptr, "--report=FILE.json",
    "Run record: inputs, method, stages, quality, times (JSON)",
    "Report file", 0,
    [](arguments & a, const char * v) {
      return storeValue(a.reportFile, v, problemWithExtension("--report", v, ".json"));
    },
    [](const arguments & a) { return a.reportFile; } },
  { "accurate", no_argument, nullptr, "--accurate",
    "Accurate registration: rigid then affine (-r 0), or rigid (-r 1)",
    "Accurate", 0,
    [](arguments & a, const char *) { a.accurate = true; return OptionOutcome{}; },
    [](const arguments & a) { return std::string(a.accurate ? "on" : ""); } },
  { "fixed-mask", required_argument, nullptr, "--fixed-mask=FILE",
    "Mask of the fixed image: its non-zero voxels restrict the metric",
    "Fixed mask file", 0,
    [](arguments & a, const char * v) {
      return storeFileName(a.fixedMaskFile, v, "--fixed-mask needs a file name, not \"\"");
    },
    [](const arguments & a) { return a.fixedMaskFile; } },
  { "moving-mask", required_argument, nullptr, "--moving-mask=FILE",
    "Mask of the moving image: its non-zero voxels restrict the metric",
    "Moving mask file", 0,
    [](arguments & a, const char * v) {
      return storeFileName(a.movingMaskFile, v, "--moving-mask needs a file name, not \"\"");
    },
    [](const arguments & a) { return a.movingMaskFile; } },
  { "threads", required_argument, nullptr, "--threads=N",
    "Number of worker threads, 0: one per core - default: 2; results at other counts may differ in the last digits",
    "Threads", 0, applyThreads,
    [](const arguments & a) { return a.threadsGiven ? std::to_string(a.threads) : std::string(); } },
};
// clang-format on

static constexpr std::size_t numberOfOptionRows = sizeof(optionRows) / sizeof(optionRows[0]);

/** Whether the row is one of the original options, which have a short letter. */
static bool
isOriginalOption(const OptionRow & row)
{
  return row.shortForm != nullptr;
}

/** The getopt key of a row: its short letter, or an extension key. */
static int
optionKey(std::size_t rowIndex)
{
  const OptionRow & row = optionRows[rowIndex];
  return isOriginalOption(row) ? row.shortForm[0] : firstExtensionKey + static_cast<int>(rowIndex);
}

/** The getopt_long table of the original options alone, or of every option, ending with a zero row. */
static std::vector<struct option>
makeLongOptions(bool withExtensions)
{
  std::vector<struct option> table;
  for (std::size_t index = 0; index < numberOfOptionRows; ++index)
  {
    const OptionRow & row = optionRows[index];
    if (withExtensions || isOriginalOption(row))
    {
      table.push_back({ row.longName, row.argument, nullptr, optionKey(index) });
    }
  }
  table.push_back({ nullptr, 0, nullptr, 0 });
  return table;
}

/** The short-option string: every short letter, then '?' so that -? asks for the usage without a diagnostic. */
static std::string
makeShortOptions()
{
  std::string shortOptions;
  for (const auto & row : optionRows)
  {
    if (isOriginalOption(row))
    {
      shortOptions += row.shortForm;
    }
  }
  return shortOptions + "?";
}

/** One usage line: the syntax in a column of 27 characters (or one space after a longer one), then the help. */
static void
printUsageLine(const OptionRow & row)
{
  const std::string syntax(row.syntax);
  std::cout << "  " << syntax << std::string(syntax.size() < 27 ? 27 - syntax.size() : 1, ' ') << row.help << std::endl;
}

/** Prints the usage text on standard output and ends the process with status 1. */
[[noreturn]] void
display_usage(const std::string progName)
{
  std::cout << std::endl;
  std::cout << progName << " - register 2 images using the registration factory" << std::endl;
  std::cout << "Usage: " << progName << " [OPTION...]" << std::endl;
  bool anyExtension = false;
  for (const auto & row : optionRows)
  {
    if (isOriginalOption(row))
    {
      printUsageLine(row);
    }
    anyExtension = anyExtension || !isOriginalOption(row);
  }
  std::cout << std::endl;
  if (anyExtension)
  {
    std::cout << "Extensions:" << std::endl;
    for (const auto & row : optionRows)
    {
      if (!isOriginalOption(row))
      {
        printUsageLine(row);
      }
    }
    std::cout << std::endl;
  }
  std::cout << "Copyright (c) 2026 the regtool developers; licensed under the Apache License, Version 2.0."
            << std::endl;
  std::cout << "Written by the regtool developers." << std::endl;
  std::cout << "Report problems on the regtool project's issue tracker." << std::endl;
  exitFlushed(1);
}

/** The field name for a bare -O: the output image's path up to the first dot of its file name, then
 * "-field.mha". Dots in the directories are kept, so that the field goes beside the image. */
static std::string
deriveFieldName(const std::string & outputImageFile)
{
  const std::size_t lastSlash = outputImageFile.rfind('/');
  const std::size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
  return outputImageFile.substr(0, outputImageFile.find('.', nameStart)) + "-field.mha";
}

/** How one pass of getopt_long over the command line ended. */
struct ParsePass
{
  arguments   args;
  bool        stopped{ false }; ///< it stopped early: the usage is to be shown, or a value was refused
  int         stoppedAt{ 0 };   ///< the argv index reached when it stopped
  std::string problem;          ///< what is wrong with a refused value
};

/** The row whose getopt key this is, or nullptr ('?': an unknown option, a missing value, or -?). */
static const OptionRow *
findOptionRow(int key)
{
  for (std::size_t index = 0; index < numberOfOptionRows; ++index)
  {
    if (optionKey(index) == key)
    {
      return &optionRows[index];
    }
  }
  return nullptr;
}

/** Parses a copy of the command line with the original options alone or with the extensions too. getopt's
 * own diagnostics are printed only when asked for. */
static ParsePass
parsePass(int argc, char ** argv, bool withExtensions, bool diagnostics)
{
  // getopt_long permutes the vector it is given; each pass works on its own copy.
  std::vector<char *> words(argv, argv + argc);
  words.push_back(nullptr);
  const std::vector<struct option> longOptions = makeLongOptions(withExtensions);
  const std::string                shortOptions = makeShortOptions();

  ParsePass pass;
  optind = 0; // glibc: start a fresh scan
  opterr = diagnostics ? 1 : 0;
  int longIndex = 0;
  int key = 0;
  while ((key = getopt_long(argc, words.data(), shortOptions.c_str(), longOptions.data(), &longIndex)) != -1)
  {
    const OptionRow * row = findOptionRow(key);
    OptionOutcome     outcome;
    outcome.showUsage = row == nullptr;
    if (row != nullptr)
    {
      outcome = row->apply(pass.args, optarg);
    }
    if (outcome.showUsage || !outcome.problem.empty())
    {
      pass.stopped = true;
      pass.stoppedAt = optind;
      pass.problem = outcome.problem;
      return pass;
    }
  }
  pass.stoppedAt = argc;
  return pass;
}

/** Fills args from the command line; shows the usage (and ends the process) when it is not acceptable.
 *
 * A command line of original options alone is parsed exactly as by a parser that knows no extension, so
 * that abbreviations such as --fixed or --ver keep their meaning and every diagnostic stays the same; only
 * when that parser stops at something it does not know are the extension options looked at. */
void
parseOpts(int argc, char ** argv, arguments & args)
{
  const std::string progName("ImageRerozodarazaRudivuz");
  args = arguments();
  if (argc == 1)
  {
    display_usage(progName);
  }

  ParsePass pass = parsePass(argc, argv, false, false);
  if (pass.stopped)
  {
    const ParsePass extended = parsePass(argc, argv, true, false);
    // The pass that got further explains the command line better; a tie goes to the original options, so
    // that a command line without extensions gets the same diagnostic as ever.
    // A value refused where the original options stopped is an extension option's: its problem is the
    // better explanation.
    const bool useExtended = !extended.stopped || extended.stoppedAt > pass.stoppedAt ||
                             (extended.stoppedAt == pass.stoppedAt && !extended.problem.empty());
    pass = parsePass(argc, argv, useExtended, true);
  }
  if (!pass.problem.empty())
  {
    std::cerr << "regtool: " << pass.problem << std::endl;
    exitFlushed(1);
  }
  if (pass.stopped)
  {
    display_usage(progName);
  }
  args = pass.args;
  if (args.showVersion)
  {
    std::cout << "regtool " << REGTOOL_VERSION << std::endl;
    std::cout << "ITK " << itk::Version::GetITKVersion() << std::endl;
    exitFlushed(0);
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
  if (!args.inputFieldFile.empty() && !args.outputInverseFieldFile.empty())
  {
    std::cerr << "regtool: --output-inverse-field=" << args.outputInverseFieldFile
              << ": the initial displacement field (-b) has no inverse, so the mapping has none to write" << std::endl;
    exitFlushed(1);
  }
}

/** The listing of every setting; its last line has no line end of its own. The original settings are always
 * listed, in their fixed order; an extension option only when it was given. */
std::ostream &
operator<<(std::ostream & os, const arguments & args)
{
  os << "Arguments structure:";
  for (unsigned int rank = 1; rank <= numberOfOptionRows; ++rank)
  {
    for (const auto & row : optionRows)
    {
      if (row.listingRank == rank)
      {
        os << std::endl << "  " << row.listing << ": " << row.listed(args);
      }
    }
  }
  for (const auto & row : optionRows)
  {
    if (row.listingRank == 0 && row.listing != nullptr)
    {
      const std::string value = row.listed(args);
      if (!value.empty())
      {
        os << std::endl << "  " << row.listing << ": " << value;
      }
    }
  }
  return os;
}

/** Writes a driver message, then the exception that caused it, on standard output, and ends with status 1. */
[[noreturn]] static void
failWith(const char * message, const itk::ExceptionObject & err)
{
  std::cout << message << std::endl;
  err.Print(std::cout);
  std::cout << std::endl;
  exitFlushed(1);
}

/** Writes a driver message on standard output and ends with status 1. */
[[noreturn]] static void
failWith(const char * message)
{
  std::cout << message << std::endl;
  exitFlushed(1);
}

/** The line that names an input file and what is wrong with it. */
static void
printUnusable(std::ostream & stream, const char * role, const std::string & fileName, const std::string & problem)
{
  stream << "The " << role << " \"" << fileName << "\" cannot be used: " << problem << '.' << std::endl;
}

/** Writes a driver message, then a line that names the file and what is wrong with it, on standard output, and
 * ends with status 1. */
[[noreturn]] static void
failWith(const char * message, const char * role, const std::string & fileName, const std::string & problem)
{
  std::cout << message << std::endl;
  printUnusable(std::cout, role, fileName, problem);
  exitFlushed(1);
}

/** Refuses an image ITK would read as 3-D without a word (a 2-D slice, the first volume of a 4-D file), on
 * standard error, and ends with status 1. */
[[noreturn]] static void
failWithDimension(const char * role, const std::string & fileName, unsigned int dimension)
{
  std::cerr << "Unsupported dimension" << std::endl;
  std::cerr << "The " << role << " \"" << fileName << "\" has " << dimension
            << " dimensions; regtool registers 3-D images." << std::endl;
  exitFlushed(1);
}

/** The mask of a --fixed-mask or --moving-mask file (none for an empty name), or the end of the run: a mask
 * that cannot be used is named, with its problem, on standard error. */
static regtool_masks::MaskType::Pointer
readMaskOrExit(const char * role, const std::string & fileName)
{
  if (fileName.empty())
  {
    return nullptr;
  }
  regtool_masks::MaskReading reading = regtool_masks::readMask(fileName);
  if (!reading.problem.empty())
  {
    printUnusable(std::cerr, role, fileName, reading.problem);
    exitFlushed(1);
  }
  return reading.mask;
}

/** Writes the driver message of a failed write, the writer's own error when it threw one, and the line that
 * names the file and the reason, on standard output, and ends with status 1. */
[[noreturn]] static void
failWithOutput(const regtool_outputs::OutputFileError & err)
{
  std::cout << "Could not register images !." << std::endl;
  try
  {
    std::rethrow_if_nested(err);
  }
  catch (const itk::ExceptionObject & cause)
  {
    cause.Print(std::cout);
    std::cout << std::endl;
  }
  catch (const std::exception & cause)
  {
    std::cout << cause.what() << std::endl;
  }
  catch (...)
  {
  }
  std::cout << err.what() << std::endl;
  exitFlushed(1);
}

/** One output of a run: its role in messages, the argument that names its file, the kind of file, its role in
 * the run record (nullptr for the record itself) and what the progress calls it. */
struct OutputRow
{
  const char * role;
  std::string arguments::*    file;
  regtool_outputs::OutputKind kind;
  const char *                recordRole;
  const char *                progressName;
};

using regtool_outputs::OutputKind;
static const OutputRow imageOutput{ "output image", &arguments::outputImageFile, OutputKind::Image, "registered_image",
                                    "the registered image" };
static const OutputRow transformOutput{ "output transform", &arguments::outputTransformFile, OutputKind::Transform,
                                        "transform", "the transform" };
static const OutputRow fieldOutput{ "output field", &arguments::outputFieldFile, OutputKind::Image,
                                    "displacement_field", "the displacement field" };
static const OutputRow affineOutput{ "output affine transform", &arguments::outputAffineFile, OutputKind::Transform,
                                     "affine_transform", "the affine transform" };
static const OutputRow elastixOutput{ "output elastix transform", &arguments::outputElastixFile, OutputKind::Other,
                                      "elastix_transform", "the elastix transform" };
static const OutputRow compositeOutput{ "output composite transform", &arguments::outputCompositeFile,
                                        OutputKind::Transform, "composite_transform", "the composite transform" };
static const OutputRow inverseFieldOutput{ "output inverse field", &arguments::outputInverseFieldFile,
                                           OutputKind::Image, "inverse_field", "the inverse displacement field" };
static const OutputRow qaPictureOutput{ "QA picture", &arguments::qaPictureFile, OutputKind::Image, "qa_picture",
                                        "the QA picture" };
static const OutputRow reportOutput{ "run record", &arguments::reportFile, OutputKind::Other, nullptr,
                                     "the run record" };

/** Every output, in the order their names are checked: the image always, the others when named. */
static const OutputRow * const runOutputs[] = { &imageOutput,        &transformOutput, &fieldOutput,
                                                &affineOutput,       &elastixOutput,   &compositeOutput,
                                                &inverseFieldOutput, &qaPictureOutput, &reportOutput };

/** The output as the output files know it. */
static regtool_outputs::OutputFile
outputFile(const arguments & args, const OutputRow & output)
{
  return { output.role, args.*output.file, output.kind };
}

/** The message that refuses the run's outputs before any work, or an empty text: every output's directory
 * must exist and be writable, no output may be a directory, name an input or the file of another output. */
static std::string
problemWithOutputs(const arguments & args)
{
  std::vector<regtool_outputs::OutputFile> outputs;
  for (const OutputRow * output : runOutputs)
  {
    if (output == &imageOutput || !(args.*output->file).empty())
    {
      outputs.push_back(outputFile(args, *output));
    }
  }
  const std::vector<regtool_outputs::InputFile> inputs{ { "fixed image", args.fixedImageFile },
                                                        { "moving image", args.movingImageFile },
                                                        { "input field", args.inputFieldFile },
                                                        { "input transform", args.inputTransformFile } };
  return regtool_outputs::problemWithOutputFiles(outputs, inputs);
}

/** The stack entries from position first up to (not including) position end, flattened into one linear
 * transform: what the registration found on top of an initial displacement field, or the linear part below a
 * deformable stage. */
template <typename TGeneralTransform>
static typename TGeneralTransform::GlobalLinearTransformType::Pointer
flattenStackEntries(const TGeneralTransform & stack, typename TGeneralTransform::SizeValueType first,
                    typename TGeneralTransform::SizeValueType end)
{
  auto part = TGeneralTransform::New();
  for (typename TGeneralTransform::SizeValueType position = first; position < end; ++position)
  {
    part->InsertTransform(stack.GetNthTransform(position));
  }
  return part->GetGlobalLinearTransform();
}

/** One registration run: reads the images and the initial estimate, registers, writes the results. */
template <typename TPixel, unsigned int Dimension>
void
ImageRerozodarazaRudivuzFunction(arguments args, regtool_checks::InputCheckAhead & movingCheck)
{
  using ImageType = itk::Image<TPixel, Dimension>;
  using ReaderType = itk::ImageFileReader<ImageType, itk::DefaultConvertPixelTraits<TPixel>>;
  using FieldPixelType = itk::Vector<float, Dimension>;
  using FieldType = itk::Image<FieldPixelType, Dimension>;
  using FieldReaderType = itk::ImageFileReader<FieldType, itk::DefaultConvertPixelTraits<FieldPixelType>>;
  using TransformType = itk::Transform<double, Dimension, Dimension>;
  using LinearTransformType = itk::MatrixOffsetTransformBase<double, Dimension, Dimension>;
  using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
  using FieldTransformType = qarx::DisplacementFieldTransform<double, Dimension>;
  constexpr unsigned int methodId = 0;
  constexpr double       frameTolerance = 0.001;

  regtool_progress::ProgressReporter reporter(args.verbosity);
  regtool_report::PhaseClock         clock;
  regtool_report::RunRecord          record;
  record.version = REGTOOL_VERSION;
  record.commandLine = args.commandLine;
  reporter.Stage("reading " + args.fixedImageFile + " and " + args.movingImageFile);
  auto fixedReader = ReaderType::New();
  auto movingReader = ReaderType::New();
  fixedReader->SetFileName(args.fixedImageFile);
  movingReader->SetFileName(args.movingImageFile);
  const char * const readFailure = "Could not read one of the input images.";
  const std::string  movingProblem = movingCheck.Problem();
  if (!movingProblem.empty())
  {
    failWith(readFailure, "moving image", args.movingImageFile, movingProblem);
  }
  // The default methods read the moving image after the fixed image, and the accurate mode, with more than
  // one thread, beside it where both formats allow (regtoolSideBySideReads.h). The readers' copies of the
  // voxels are then alive at once, at most one image more than one after the other: the default methods'
  // peak is set by the reads, the accurate mode's mostly by its pyramid. Whatever the order, a failure of the
  // fixed image's read is told first.
  const bool          readSideBySide = args.accurate && itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads() > 1;
  std::future<void>   movingRead;
  const char *        reading = "fixed image";
  const std::string * readingFile = &args.fixedImageFile;
  typename ImageType::Pointer fixedImage;
  try
  {
    if (readSideBySide)
    {
      // The fixed image's header, as its update would read it first; then the moving image's header, and its
      // voxels on a thread of their own while the fixed image's are read.
      fixedReader->UpdateOutputInformation();
      movingRead = regtool_reads::startReadingBeside(movingReader.GetPointer(), fixedReader.GetPointer());
    }
    fixedReader->Update();
    // The fixed image leaves its reader before the moving image is read: the reader's image IO may hold a
    // copy of the voxels it read, which would stay alive beside both images.
    fixedImage = fixedReader->GetOutput();
    fixedImage->DisconnectPipeline();
    fixedReader = nullptr;
    reading = "moving image";
    readingFile = &args.movingImageFile;
    if (movingRead.valid())
    {
      movingRead.get();
    }
    else
    {
      movingReader->Update();
    }
  }
  catch (const itk::MemoryAllocationError & err)
  {
    std::cout << readFailure << std::endl;
    err.Print(std::cout);
    std::cout << std::endl;
    printUnusable(std::cout, reading, *readingFile, "there is not enough memory to hold it");
    exitFlushed(1);
  }
  catch (const itk::ExceptionObject & err)
  {
    failWith(readFailure, err);
  }
  catch (const std::exception & err)
  {
    failWith(readFailure, reading, *readingFile, err.what());
  }
  typename ImageType::Pointer movingImage = movingReader->GetOutput();
  // ITK reads a 2-D or 4-D file as a 3-D image without a word (a slice, or the first volume), and may give
  // back a region larger than its buffer when the header's voxel count wraps around.
  const unsigned int         movingDimension = movingReader->GetImageIO()->GetNumberOfDimensions();
  const itk::IOComponentEnum movingComponent = movingReader->GetImageIO()->GetComponentType();
  if (movingDimension != Dimension)
  {
    failWithDimension("moving image", args.movingImageFile, movingDimension);
  }
  // The moving image leaves its reader too, and the reader goes.
  movingImage->DisconnectPipeline();
  movingReader = nullptr;
  const auto checkBuffer = [readFailure](const char * role, const ImageType & image, const std::string & fileName)
  {
    std::string problem = regtool_checks::problemWithImageBuffer(image);
    if (problem.empty())
    {
      problem = regtool_checks::problemWithVoxelValues(image);
    }
    if (!problem.empty())
    {
      failWith(readFailure, role, fileName, problem);
    }
  };
  checkBuffer("fixed image", *fixedImage, args.fixedImageFile);
  checkBuffer("moving image", *movingImage, args.movingImageFile);
  clock.EndPhase(record.phaseSeconds, "reading");
  record.inputs["fixed"] = regtool_report::DescribeImage(args.fixedImageFile, *fixedImage);
  record.inputs["moving"] = regtool_report::DescribeImage(args.movingImageFile, *movingImage);

  typename FieldType::Pointer          inputField;
  typename TransformType::ConstPointer initialTransform;
  if (!args.inputFieldFile.empty())
  {
    const char * const fieldFailure = "Could not read the input field.";
    const std::string  fieldProblem = regtool_checks::problemWithInputFile(args.inputFieldFile);
    if (!fieldProblem.empty())
    {
      failWith(fieldFailure, "input field", args.inputFieldFile, fieldProblem);
    }
    auto fieldReader = FieldReaderType::New();
    fieldReader->SetFileName(args.inputFieldFile);
    try
    {
      fieldReader->Update();
    }
    catch (const itk::ExceptionObject & err)
    {
      failWith(fieldFailure, err);
    }
    catch (const std::exception & err)
    {
      failWith(fieldFailure, "input field", args.inputFieldFile, err.what());
    }
    // ITK would copy a scalar into all three components, and read a 2-D field as a one-slice field.
    const auto * fieldIO = fieldReader->GetImageIO();
    if (fieldIO->GetNumberOfDimensions() != Dimension || fieldIO->GetNumberOfComponents() != Dimension)
    {
      std::ostringstream problem;
      problem << "it is a " << fieldIO->GetNumberOfDimensions() << "-D image of " << fieldIO->GetNumberOfComponents()
              << "-component voxels, not a 3-D image of 3-component vectors";
      failWith(fieldFailure, "input field", args.inputFieldFile, problem.str());
    }
    const std::string bufferProblem = regtool_checks::problemWithImageBuffer(*fieldReader->GetOutput());
    if (!bufferProblem.empty())
    {
      failWith(fieldFailure, "input field", args.inputFieldFile, bufferProblem);
    }
    inputField = fieldReader->GetOutput();
    inputField->DisconnectPipeline();
  }
  else if (!args.inputTransformFile.empty())
  {
    std::cout << "entering the transform file" << std::endl;
    const std::string transformProblem = regtool_checks::problemWithFileKind(args.inputTransformFile);
    if (!transformProblem.empty())
    {
      failWith("Could not read the input transform.", "input transform", args.inputTransformFile, transformProblem);
    }
    itk::TransformFactory<LinearTransformType>::RegisterTransform();
    auto transformReader = itk::TransformFileReaderTemplate<double>::New();
    transformReader->SetFileName(args.inputTransformFile);
    try
    {
      transformReader->Update();
    }
    catch (const itk::ExceptionObject & err)
    {
      failWith("Could not read the input transform.", err);
    }
    const auto * transforms = transformReader->GetTransformList();
    if (transforms->empty())
    {
      failWith("Could not read the input transform.");
    }
    if (transforms->size() > 1)
    {
      std::cout << "The input transform file contains more than one transform, we use the first one." << std::endl;
    }
    if (transforms->front().IsNull())
    {
      failWith("Could not read the input transform.");
    }
    initialTransform = dynamic_cast<const TransformType *>(transforms->front().GetPointer());
    if (initialTransform.IsNull())
    {
      failWith("Could not cast input transform to a usable transform for the factory.");
    }
    const std::string parameterProblem = regtool_checks::problemWithTransformParameters(*initialTransform);
    if (!parameterProblem.empty())
    {
      failWith("Could not read the input transform.", "input transform", args.inputTransformFile, parameterProblem);
    }
    if (!initialTransform->IsLinear() && !args.outputTransformFile.empty())
    {
      // Found out before the registration rather than when the linear transform file is written.
      failWith("Could not cast input transform to a usable transform for the factory.", "input transform",
               args.inputTransformFile,
               std::string("its ") + initialTransform->GetNameOfClass() +
                 " is not linear, so no linear transform file can hold the result (--output-transform= writes "
                 "none)");
    }
    if (!initialTransform->IsLinear() && (!args.outputAffineFile.empty() || !args.outputElastixFile.empty()))
    {
      failWith("Could not cast input transform to a usable transform for the factory.", "input transform",
               args.inputTransformFile,
               std::string("its ") + initialTransform->GetNameOfClass() +
                 " is not linear, so neither an affine nor an elastix transform file can hold the result");
    }

    using SamplerType = itk::TransformToDisplacementFieldFilter<FieldType, double>;
    auto sampler = SamplerType::New();
    sampler->SetTransform(initialTransform);
    sampler->SetOutputStartIndex(fixedImage->GetRequestedRegion().GetIndex());
    sampler->SetSize(fixedImage->GetRequestedRegion().GetSize());
    sampler->SetOutputSpacing(fixedImage->GetSpacing());
    sampler->SetOutputDirection(fixedImage->GetDirection());
    sampler->SetOutputOrigin(fixedImage->GetOrigin());
    try
    {
      sampler->Update();
    }
    catch (const itk::ExceptionObject & err)
    {
      failWith("Could not generate the input field.", err);
    }
    // The sampling checks that the initial transform maps the whole fixed grid; the field itself
    // serves no later step (the factory receives the transform), so it goes with the sampler at the
    // end of this block instead of being held, three times the fixed image's size, to the end.
  }
  if (!args.inputFieldFile.empty() || !args.inputTransformFile.empty())
  {
    record.inputs[args.inputFieldFile.empty() ? "initial_transform" : "initial_field"] =
      args.inputFieldFile.empty() ? args.inputTransformFile : args.inputFieldFile;
    clock.EndPhase(record.phaseSeconds, "initial_estimate");
  }

  // The initial displacement field goes on the stack as a transform; the moving mask is carried through it
  // as the moving image is.
  typename FieldTransformType::Pointer fieldTransform;
  if (!initialTransform && inputField)
  {
    fieldTransform = FieldTransformType::New();
    fieldTransform->SetDisplacementField(inputField);
  }
  const regtool_masks::MaskType::Pointer fixedMask = readMaskOrExit("fixed mask", args.fixedMaskFile);
  const regtool_masks::MaskType::Pointer movingMaskAsRead = readMaskOrExit("moving mask", args.movingMaskFile);
  regtool_masks::MaskType::Pointer       movingMask = movingMaskAsRead;
  if (movingMask && (initialTransform || fieldTransform))
  {
    const TransformType & start = initialTransform ? *initialTransform : *fieldTransform;
    movingMask = regtool_masks::carryMask(*movingMask, start, *movingImage);
  }

  using AffineMethodType = itk::AffineRegistrationMethod<ImageType>;
  using RigidMethodType = itk::RigidRegistrationMethod<ImageType>;
  using AccurateMethodType = itk::AccurateRegistrationMethod<ImageType>;
  using DeformableMethodType = itk::BSplineDeformableRegistrationMethod<ImageType>;
  constexpr unsigned int deformableMethodId = 1;
  auto                   factory = FactoryType::New();
  factory->UseFixedImageOff();
  factory->UseInnerTransformationOff();
  typename FactoryType::RegistrationMethodPointer method;
  if (args.accurate && args.registrationType == 1)
  {
    method = itk::AccurateRigidRegistrationMethod<ImageType>::New().GetPointer();
  }
  else if (args.accurate)
  {
    method = itk::AccurateAffineRegistrationMethod<ImageType>::New().GetPointer();
  }
  else if (args.registrationType == 1)
  {
    method = RigidMethodType::New().GetPointer();
  }
  else
  {
    method = AffineMethodType::New().GetPointer();
  }
  factory->AddRegistrationMethod(methodId, method);
  method->SetFixedImageMask(fixedMask);
  method->SetMovingImageMask(movingMask);
  reporter.WatchFactory(factory);
  if (args.accurate)
  {
    reporter.WatchAccurateMethod(dynamic_cast<AccurateMethodType *>(method.GetPointer()));
  }
  else
  {
    reporter.WatchMethod<AffineMethodType, RigidMethodType>(method);
  }
  // The stages' iterations are kept for the run record only.
  regtool_report::StageRecorder recorder(record);
  if (!args.reportFile.empty() && args.accurate)
  {
    recorder.WatchAccurateMethod(dynamic_cast<AccurateMethodType *>(method.GetPointer()));
  }
  else if (!args.reportFile.empty())
  {
    recorder.WatchMethod<AffineMethodType, RigidMethodType>(method);
  }
  typename DeformableMethodType::Pointer deformable;
  if (args.deformable)
  {
    factory->AddRegistrationMethod(deformableMethodId, DeformableMethodType::New().GetPointer());
    deformable =
      dynamic_cast<DeformableMethodType *>(factory->FindMethodByName(DeformableMethodType::MethodName).GetPointer());
    deformable->SetFixedImageMask(fixedMask);
    // The inverse field costs a field's memory and an iterative inversion: only when it is written.
    deformable->SetComputeInverse(!args.outputInverseFieldFile.empty());
    reporter.WatchDeformableMethod(deformable.GetPointer());
    if (!args.reportFile.empty())
    {
      recorder.WatchDeformableMethod(deformable.GetPointer());
    }
  }
  factory->SetFixedImage(fixedImage);
  factory->SetMovingImage(movingImage);
  // Whether the two images share their origin and axes; when they do not, the moving image is resampled onto
  // the fixed grid before the registration.
  record.framesAgree = FactoryType::CheckImagesConsistency(fixedImage, movingImage, frameTolerance);
  std::cout << record.framesAgree << std::endl;

  const auto announceOutput = [&](const OutputRow & output)
  { reporter.Stage(std::string("writing ") + output.progressName + ' ' + args.*output.file); };
  // Writes the output whole or not at all, and lists it in the run record.
  const auto writeOutput =
    [&](const OutputRow & output, const std::function<void(const std::string & temporaryPath)> & write)
  {
    regtool_outputs::writeOutputFile(outputFile(args, output), write);
    if (output.recordRole != nullptr)
    {
      record.outputs.emplace_back(output.recordRole, args.*output.file);
    }
  };
  // An output that was asked for: announced, then written.
  const auto writeIfAsked =
    [&](const OutputRow & output, const std::function<void(const std::string & temporaryPath)> & write)
  {
    if (!(args.*output.file).empty())
    {
      announceOutput(output);
      writeOutput(output, write);
    }
  };

  try
  {
    // The initial estimate goes on the stack after Initialize, which empties the stack: it is then the
    // first entry, the method registers the moving image as already carried through it, and the written
    // image and transform include it.
    factory->Initialize();
    if (initialTransform)
    {
      factory->SetInitialTransform(initialTransform);
    }
    else if (fieldTransform)
    {
      factory->SetInitialTransform(fieldTransform.GetPointer());
    }
    if (!record.framesAgree)
    {
      factory->SkipResamplingOff();
      factory->UpdateLargestPossibleRegion();
    }
    factory->ApplyRegistrationMethod(methodId);
    if (deformable)
    {
      // The deformable stage registers the fixed image with the moving image carried through the linear
      // result; its field joins the top of the stack.
      if (movingMaskAsRead)
      {
        // The stage's moving image is the moving image carried through everything found so far; so is its mask.
        deformable->SetMovingImageMask(
          regtool_masks::carryMask(*movingMaskAsRead, *factory->GetGeneralTransform(), *movingImage).GetPointer());
      }
      factory->ApplyRegistrationMethod(deformableMethodId);
      reporter.ShowFolding(*deformable);
    }
    // The registered image is resampled once more, through everything found, onto the grid asked for.
    factory->SetUseFixedImage(args.outputGrid == "fixed");
    // The registration's temporaries are freed by now; handed back, they no longer add to the peak.
    regtool_heap::releaseFreedHeap();
    factory->Update();
    clock.EndPhase(record.phaseSeconds, "registration");
    // Each output is written under a temporary name beside its final one and put in place only when whole.
    announceOutput(imageOutput);
    writeOutput(imageOutput,
                [&](const std::string & path)
                {
                  if (args.outputType.empty() || args.outputType == "float")
                  {
                    factory->WriteOutput(path.c_str());
                  }
                  else
                  {
                    regtool_output::writeImageAs(factory->GetOutput(), args.outputType, movingComponent, path);
                  }
                });
    const auto * stack = factory->GetGeneralTransform();
    // The linear transform file's mapping is the linear part of the stack: above an initial displacement field,
    // below the deformable stage's field (the top entry). Without either, the factory writes the whole stack.
    const bool initialFieldBelow = !initialTransform && inputField;
    const bool linearPartOnly = initialFieldBelow || deformable;
    const bool linearNeeded = !args.reportFile.empty() || !args.outputAffineFile.empty() ||
                              !args.outputElastixFile.empty() || (!args.outputTransformFile.empty() && linearPartOnly);
    const auto linear = linearNeeded ? flattenStackEntries(*stack, initialFieldBelow ? 1 : 0,
                                                           stack->GetNumberOfTransforms() - (deformable ? 1 : 0))
                                     : nullptr;
    if (!args.reportFile.empty())
    {
      const auto & parameters = linear->GetParameters();
      record.transformParameters.assign(parameters.begin(), parameters.end());
      const auto & fixedParameters = linear->GetFixedParameters();
      record.transformFixedParameters.assign(fixedParameters.begin(), fixedParameters.end());
    }
    if (!args.outputTransformFile.empty())
    {
      announceOutput(transformOutput);
      if (deformable)
      {
        reporter.Stage("  " + args.outputTransformFile +
                       " holds the linear part only; the whole mapping is in -O and --output-composite");
      }
      if (initialFieldBelow)
      {
        // A displacement field is not linear: the file receives what was found on top of it.
        std::cout << "The initial displacement field is not linear: " << args.outputTransformFile
                  << " holds the linear transform found on top of it." << std::endl;
      }
      writeOutput(transformOutput,
                  [&](const std::string & path)
                  {
                    if (!linearPartOnly)
                    {
                      factory->WriteGlobalLinearTransform(path.c_str());
                      return;
                    }
                    auto writer = itk::TransformFileWriterTemplate<double>::New();
                    writer->SetFileName(path);
                    writer->SetInput(linear);
                    writer->Update();
                  });
    }
    writeIfAsked(affineOutput,
                 [&linear](const std::string & path) { regtool_export::writeAffineTransform(*linear, path); });
    writeIfAsked(elastixOutput, [&linear, &fixedImage](const std::string & path)
                 { regtool_export::writeElastixTransform(*linear, *fixedImage, path); });
    writeIfAsked(fieldOutput,
                 [&factory](const std::string & path) { factory->WriteGlobalDisplacementField(path.c_str()); });
    writeIfAsked(compositeOutput,
                 [&stack](const std::string & path) { regtool_outputs::writeCompositeTransform(*stack, path); });
    writeIfAsked(inverseFieldOutput, [&](const std::string & path)
                 { regtool_outputs::writeInverseField(*stack, movingImage.GetPointer(), path); });
    clock.EndPhase(record.phaseSeconds, "writing");
  }
  catch (const regtool_outputs::OutputFileError & err)
  {
    failWithOutput(err);
  }
  catch (const itk::ExceptionObject & err)
  {
    failWith("Could not register images !.", err);
  }
  catch (const std::exception & err)
  {
    std::cout << "Could not register images !." << std::endl << err.what() << std::endl;
    exitFlushed(1);
  }
  try
  {
    if (!args.qaPictureFile.empty())
    {
      announceOutput(qaPictureOutput);
      writeOutput(qaPictureOutput, [&](const std::string & path)
                  { regtool_qa::WriteQaPicture(path, fixedImage.GetPointer(), factory->GetOutput()); });
      clock.EndPhase(record.phaseSeconds, "qa_picture");
    }
    if (!args.reportFile.empty())
    {
      reporter.Stage("measuring the agreement over the fixed image's foreground");
      const auto foreground = regtool_quality::ComputeForeground(fixedImage.GetPointer());
      const auto [before, after] = regtool_quality::MeasureAgreementsBeforeAndAfter(
        fixedImage.GetPointer(), movingImage.GetPointer(), factory->GetOutput(), foreground);
      record.quality = regtool_report::DescribeQuality(foreground, before, after);
      clock.EndPhase(record.phaseSeconds, "quality");
      announceOutput(reportOutput);
      writeOutput(reportOutput, [&record](const std::string & path) { regtool_report::WriteRunReport(path, record); });
    }
  }
  catch (const regtool_outputs::OutputFileError & err)
  {
    failWithOutput(err);
  }
  if (deformable)
  {
    factory->RemoveRegistrationMethod(deformableMethodId);
  }
  factory->RemoveRegistrationMethod(methodId);
  reporter.Stage("done");
}

/** ITK's number of worker threads for the run: 2 unless --threads asks for another count; 0 is one per core. */
static itk::ThreadIdType
numberOfWorkerThreads(const arguments & args)
{
  if (args.threads != 0)
  {
    return args.threads;
  }
  const unsigned int cores = std::thread::hardware_concurrency();
  return static_cast<itk::ThreadIdType>(std::min<std::size_t>(std::max(cores, 1u), itk::ITK_MAX_THREADS));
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
  // Before any other thread starts: interrupts end the run through the watcher, and a file-size limit
  // fails a write instead of killing the process.
  regtool_signals::installInterruptHandling(exitFlushed);
  regtool_outputs::setTerminateReporter(failWithOutput);

  arguments args;
  parseOpts(argc, argv, args);
  args.commandLine.assign(argv, argv + argc);

  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(numberOfWorkerThreads(args));

  std::cout << "Starting registration with the following arguments:" << std::endl;
  std::cout << args << std::endl << std::endl;

  // The moving image's checks run beside the fixed image's: both inflate compressed data in full. Their
  // answer is looked at where it always was, before either image is read.
  regtool_checks::InputCheckAhead movingCheck(args.movingImageFile);

  // A FIFO or a directory would block or confuse ITK's readers, and a cut-short file would be read with
  // zeros for its missing voxels: such a fixed image is refused before any reader sees it.
  const std::string fixedProblem = regtool_checks::problemWithInputFile(args.fixedImageFile);
  if (!fixedProblem.empty())
  {
    printUnusable(std::cerr, "fixed image", args.fixedImageFile, fixedProblem);
    exitFlushed(1);
  }
  itk::ImageIOBase::Pointer imageIO = readFixedImageInformation(args.fixedImageFile);
  if (imageIO->GetNumberOfDimensions() != 3)
  {
    failWithDimension("fixed image", args.fixedImageFile, imageIO->GetNumberOfDimensions());
  }
  // Found out now rather than once the images are registered.
  const std::string outputProblem = problemWithOutputs(args);
  if (!outputProblem.empty())
  {
    std::cerr << outputProblem << std::endl;
    exitFlushed(1);
  }
  // Allocation failures come as std::bad_alloc, and a few of ITK's failures as other standard exceptions,
  // not as itk::ExceptionObject: they end the run with a message too, never with an abort.
  try
  {
    ImageRerozodarazaRudivuzFunction<float, 3>(args, movingCheck);
  }
  catch (const std::bad_alloc &)
  {
    std::cerr << "regtool ran out of memory: the images are too large for this machine." << std::endl;
    exitFlushed(1);
  }
  catch (const std::exception & err)
  {
    std::cerr << "regtool failed: " << err.what() << std::endl;
    exitFlushed(1);
  }
  imageIO = nullptr;
  exitFlushed(0);
}
