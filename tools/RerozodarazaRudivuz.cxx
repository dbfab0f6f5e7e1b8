#include "itkImageFileReader.h"
#include "itkTransformFileReader.h"
int main(int argc, char **){ return argc > 1 ? 0 : 1; }
