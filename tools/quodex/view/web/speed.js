// speed
