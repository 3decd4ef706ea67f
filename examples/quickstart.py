"""A first look at korvane."""
import korvane

print("korvane", korvane.__version__)
print("exports:", ", ".join(korvane.__all__))
