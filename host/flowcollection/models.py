"""Models of this application."""
