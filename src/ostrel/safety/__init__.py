"""Safety checks that guard model requests before they reach a fit."""
