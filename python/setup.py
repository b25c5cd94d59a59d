# SPDX-License-Identifier: MIT
"""Builds sorvel._sorvel: the extension module with the library's source compiled into it.

Run from a checkout (the library's source is ../src): pip install --no-build-isolation ./python
"""
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.path.join(os.path.dirname(HERE), "src")
if not os.path.isfile(os.path.join(LIBRARY, "sorvel.cpp")):
    raise SystemExit("sorvel: the library's source (%s/sorvel.cpp) is missing; build from a checkout" % LIBRARY)


class BuildExt(build_ext):
    """C and C++ in one module: the library's C++ flags only for the .cpp source."""

    def build_extensions(self):
        compile_one = self.compiler._compile

        def _compile(obj, src, ext, cc_args, extra_postargs, pp_opts):
            extra = list(extra_postargs)
            if src.endswith(".cpp"):
                extra += ["-fno-exceptions", "-fno-rtti"]
            compile_one(obj, src, ext, cc_args, extra, pp_opts)

        self.compiler._compile = _compile
        super().build_extensions()


setup(
    ext_modules=[
        Extension(
            "sorvel._sorvel",
            sources=["src/sorvel_module.c", os.path.relpath(os.path.join(LIBRARY, "sorvel.cpp"), HERE)],
            include_dirs=[os.path.relpath(LIBRARY, HERE)],
            extra_compile_args=["-fvisibility=hidden", "-Wall", "-Wextra", "-ffp-contract=off", "-fno-fast-math"],
            language="c",
        )
    ],
    cmdclass={"build_ext": BuildExt},
)
