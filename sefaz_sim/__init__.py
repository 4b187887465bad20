"""A simulator of the national NF-e web services, for the Monitor's tests and
for trying the Monitor by hand (`python3 -m sefaz_sim --help`)."""

from .server import DIST_PATH, EVENTO_PATH, CompanyState, FakeClock, HttpReply, Simulator, SoapRequest

__all__ = ["DIST_PATH", "EVENTO_PATH", "CompanyState", "FakeClock", "HttpReply", "Simulator", "SoapRequest"]
